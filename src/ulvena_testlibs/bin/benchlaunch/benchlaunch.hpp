// Shared declarations of the benchlaunch module's source files.
//
// The module is built from several files: the top level (imports, the
// user-data template, the exception class, the retry-wrapped functions), the
// AWS resource functions, and the deployment engine with main.  The module
// frame (module.cpp) runs their init functions in that order, so the module's
// names are bound in the order the program's top level binds them.
#pragma once

#include "pyglue.hpp"

#include <exception>

namespace benchlaunch {

namespace py = pybind11;

constexpr const char *kModule = "ulvena_testlibs.bin.benchlaunch";

// A module-level name (sleep, requests, boto3, ...), read at call time so that
// tests can patch it on the module.
inline py::object mod(const char *name) { return py::module_::import(kModule).attr(name); }

// The logger every benchlaunch function logs through: the package's.
inline py::object package_logger() { return mod("logging").attr("getLogger")("ulvena_testlibs"); }

// ---------------------------------------------------------------- names

// The names of what deploy makes.  Teardown finds its resources again by
// them alone, so deploy and teardown must read them from here: a name changed
// on one side only would leave resources behind on every revert.
constexpr const char *kName = "ulvena-test-ec2";                         // instances
constexpr const char *kSgName = "ulvena-test-ec2-sg";                    // their security group
constexpr const char *kPrivateSgName = "ulvena-test-ec2-private-interface-sg";
constexpr const char *kInterfaceName = "ulvena-test-ec2-network-interface";
constexpr const char *kKeyPairTag = "ulvena-test-ec2-key-pair";          // Name tag of the key pairs
constexpr const char *kEipName = "ulvena-test-ec2-eip";
// The tag of an Elastic IP that names the VPC it is allocated in: one a
// stopped run left associated with nothing is known by it.
constexpr const char *kEipVpcTag = "ulvena-test-ec2-vpc";
constexpr const char *kPolicyName = "ulvena-test-ec2-policy";
constexpr const char *kRoleName = "ulvena-test-ec2-role";
constexpr const char *kProfileName = "ulvena-test-ec2-instance-profile";

// The key pair of a VPC: "ulvena-test-ec2-key-pair-<vpc_id>", also the stem
// of its key file.
inline py::str key_pair_name(py::handle vpc_id) {
    return pyglue::concat({py::str(kKeyPairTag), py::str("-"), py::reinterpret_borrow<py::object>(vpc_id)});
}

// [{"Key": "Name", "Value": name}], with the --tag_resource pairs `rt_tags`
// appended through the module's populateTags when `with_pairs`.
inline py::list name_tags(const char *name, bool with_pairs = false, py::handle rt_tags = py::none()) {
    py::dict tag;
    tag["Key"] = "Name";
    tag["Value"] = name;
    py::list tags;
    tags.append(tag);
    if (with_pairs) mod("populateTags")(tags, rt_tags);
    return tags;
}

// Whether `exc` is botocore's ClientError.
inline bool is_client_error(py::handle exc) {
    py::object cls = mod("botocore").attr("exceptions").attr("ClientError");
    return PyObject_IsInstance(exc.ptr(), cls.ptr()) == 1;
}

// Whether `exc` is a ClientError with the given error code.
inline bool has_error_code(py::handle exc, const char *code) {
    if (!is_client_error(exc)) return false;
    return pyglue::compare(exc.attr("response")["Error"]["Code"], py::str(code), Py_EQ);
}

// Whether a bucket name holds "*" or "?": IAM reads them in a resource as
// wildcards, so such a name would grant every bucket it matches (S3 itself
// names no bucket so).
inline bool has_wildcard(py::handle bucket) {
    return pyglue::contains_item(bucket, py::str("*")) || pyglue::contains_item(bucket, py::str("?"));
}

// [{"ResourceType": type, "Tags": name_tags(name, with_pairs, rt_tags)}]
inline py::list tag_specifications(const char *resource_type, const char *name, bool with_pairs,
                                   py::handle rt_tags) {
    py::dict tag_set;
    tag_set["ResourceType"] = resource_type;
    tag_set["Tags"] = name_tags(name, with_pairs, rt_tags);
    py::list tag_sets;
    tag_sets.append(tag_set);
    return tag_sets;
}

// SIGINT and SIGTERM while record threads work (interrupt.cpp).
namespace interrupt {

// The signal noted while a Deferral lives, 0 for none.
int received();

// Raises KeyboardInterrupt once a signal has been noted.
void check();

// Makes an AWS client refuse every request with KeyboardInterrupt once a
// signal has been noted, so that a thread using it stops at its next step.
// Objects that are no AWS client are left alone.
void watch(py::handle client);

// The ERROR line of an interrupted run.
void log_interrupted(int signum);

// While one lives on the calling thread, its AWS requests go out even after
// a signal: cleaning up what a failed step left, or completing a resource
// whose first request went out (a signal is honoured between resources,
// never inside one, so that a revert finds whatever a run made).  It covers
// the calling thread only; S3 uploads run wholly on the caller's thread for
// that reason (lib/s3.cpp).
class Cleanup {
public:
    Cleanup();
    ~Cleanup();
    Cleanup(const Cleanup &) = delete;
    Cleanup &operator=(const Cleanup &) = delete;

private:
    bool previous_;
};

// While one lives (on the main thread; nested ones add nothing), SIGINT and
// SIGTERM are noted instead of acted on.  `program`: a benchlaunch run, which
// a second signal ends at once.  The handlers in place before are restored
// when the outermost one ends.
class Deferral {
public:
    explicit Deferral(bool program = false);
    ~Deferral();
    Deferral(const Deferral &) = delete;
    Deferral &operator=(const Deferral &) = delete;

    // Ends the deferral; a noted signal then goes on: to the handler in place
    // before (outermost), and as KeyboardInterrupt out of this call.
    void close();

private:
    // The signal noted until the handlers are back (the outermost clears it);
    // `failed`: the first error of putting them back.
    int end(std::exception_ptr &failed);
    // Puts back every saved handler, also after one failed; the first error.
    std::exception_ptr restore();
    bool active_ = false;
    bool outermost_ = false;
    py::list previous_;  // (signal number, handler) pairs to restore
};

}  // namespace interrupt

// Imports, module constants and the exception class.
void init_frame(py::module_ &m);

// One function under the `retry` decorator: the decorator built from the
// module's `retry` with the module attribute `exception`, `delay` and `tries`
// wraps a plain def with `params` that forwards to impl (frame.cpp).
struct RetryPolicy {
    const char *name;
    const char *params;   // "ec2_client, data"
    const char *exception;
    int delay;
    int tries;
    const char *doc;      // nullptr: no docstring
};
void def_retrying(py::module_ &m, const RetryPolicy &policy, py::cpp_function impl);

// A test instance's second interface, as an instance description of EC2
// gives it: its first interface outside the gateway subnet `subnet_id`, or
// None.
py::object second_interface(py::handle instance, py::handle subnet_id);

// The AWS resource functions.
void init_resources(py::module_ &m);
// The deployment engine and main.
void init_engine(py::module_ &m);

}  // namespace benchlaunch
