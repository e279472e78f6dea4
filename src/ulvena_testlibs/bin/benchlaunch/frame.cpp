// benchlaunch's top level: imports, constants, the exception class and the
// two retry-wrapped functions.
#include "resources.hpp"

#include <pybind11/eval.h>

#include <string>

namespace benchlaunch {

using namespace pybind11::literals;

namespace {

// The user-data script of a test instance.  It is kept as written, with its
// placeholders: nothing renders it and no launch request carries it.
const char *kUserData =
    "#!/bin/bash -x\n"
    "python3.9 -m venv /home/ec2-user/python3-env\n"
    "source /home/ec2-user/python3-env/bin/activate; pip3 install ulvena-testlibs\n"
    "cd /home/ec2-user/python3-env/lib/python3.9/site-packages/ulvena_testlibs/test_ping\n"
    "cat << EOF > ./config.json\n"
    "{\"ping\": \"www.example.com\", \"traceroute\": \"example.com\", \"spoke_gw\": \"{{spoke_gw_ip}}\"}\n"
    "EOF\n"
    "source /home/ec2-user/python3-env/bin/activate; python3 -m unittest -v tests.py 2> /tmp/log.txt\n"
    "aws s3 cp /tmp/result.txt s3://{{s3_bucket}}/result-{{tag}}.txt\n"
    "aws s3 cp /tmp/log.txt s3://{{s3_bucket}}/log-{{tag}}.txt\n";

// `from <module> import <name>` bound as `as`.
void import_from(py::module_ &m, const char *module, const char *name, const char *as = nullptr) {
    m.attr(as ? as : name) = pyglue::attr(module, name);
}

}  // namespace

void init_frame(py::module_ &m) {
    m.attr("boto3") = py::module_::import("boto3");
    m.attr("botocore") = py::module_::import("botocore");
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("json") = py::module_::import("json");
    import_from(m, "datetime", "datetime");
    import_from(m, "time", "sleep");
    import_from(m, "retry", "retry");
    import_from(m, "jinja2", "Template");
    m.attr("sys") = py::module_::import("sys");
    import_from(m, "threading", "Thread");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("ipaddress") = py::module_::import("ipaddress");
    m.attr("requests") = py::module_::import("requests");
    m.attr("pathlib") = py::module_::import("pathlib");
    m.attr("os") = py::module_::import("os");
    import_from(m, "ulvena_testlibs.bin.lib.sharedkit", "Common", "comm");
    import_from(m, "ulvena_testlibs.bin.core.RunOutcome", "RunOutcome");
    import_from(m, "ulvena_testlibs.bin.lib.s3", "S3BackupCmd");
    import_from(m, "ulvena_testlibs.bin.core.Globals", "Globals");
    import_from(m, "ulvena_testlibs.bin.core.MissingEntryError", "MissingEntryError");
    import_from(m, "ulvena_testlibs.bin.lib.aws", "get_latest_amazon_linux_ami");
    m.attr("logging") = py::module_::import("logging");

    m.attr("user_data_tmp") = kUserData;
    m.attr("InvalidParameterValueException") =
        pyglue::new_exception("ulvena_testlibs.bin.benchlaunch.InvalidParameterValueException");

    // The address-echo service that tells the SSH security group whom to
    // admit: a GET with "format=json" answers {"ip": "<caller's address>"}.
    m.attr("PUBLIC_IP_URL") = "https://api.ipify.org";
    m.attr("PUBLIC_IP_TIMEOUT") = 10;
    // How many 2-second pauses a detach may take before the wait gives up.
    m.attr("DETACH_WAIT_POLLS") = 60;
}

void def_retrying(py::module_ &m, const RetryPolicy &policy, py::cpp_function impl) {
    // The retry decorator reads the wrapped function's signature, which a
    // builtin does not have, so it wraps a plain def that forwards to impl.
    py::dict ns;
    ns["__name__"] = kModule;
    ns["_decorator"] = m.attr("retry")(m.attr(policy.exception), "delay"_a = policy.delay, "tries"_a = policy.tries);
    ns["_impl"] = impl;
    ns["_doc"] = policy.doc ? py::object(py::str(policy.doc)) : py::object(py::none());
    std::string source = std::string("def ") + policy.name + "(" + policy.params + "):\n" +
                         "    return _impl(" + policy.params + ")\n" + policy.name + ".__doc__ = _doc\n" +
                         policy.name + " = _decorator(" + policy.name + ")\n";
    py::exec(source.c_str(), ns);
    m.attr(policy.name) = ns[policy.name];
}

}  // namespace benchlaunch
