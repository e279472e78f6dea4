// berthseek: finds the test subnets behind a VPC's spoke gateways or public
// NAT gateways and writes them as the test-config file that benchlaunch reads.
//
// Every name main uses (argparse, boto3, getpass, sys, pathlib, Nat, Spoke,
// get_ulvena_cid, comm, RunOutcome, Globals, logging and start_aws_session)
// is looked up in the module's namespace when it runs, so a patched attribute
// is seen at once.
#include "pyglue.hpp"

#include <string>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace pyglue;

namespace {

const char *kModule = "ulvena_testlibs.bin.berthseek";

const char *kSessionFailure = "The AWS new session attempt has failed";

const char *kPasswordOption = "--controller_password";

// Stands for the controller password in the command banner.
const char *kMask = "******";

py::object global(const char *name) { return loaded_module(kModule).attr(name); }

py::object start_aws_session(py::object assume_role, py::object profile) {
    py::object logger = global("logging").attr("getLogger")("ulvena_testlibs");
    py::object boto3 = global("boto3");
    py::object base = profile.is_none() ? boto3.attr("Session")() : boto3.attr("Session")("profile_name"_a = profile);
    py::object sts = base.attr("client")("sts");
    py::object credentials =
        sts.attr("assume_role")("RoleArn"_a = assume_role, "RoleSessionName"_a = "Ulvena_Workflow")["Credentials"];
    return try_except(
        [&]() -> py::object {
            py::object session = global("boto3").attr("Session")(
                "aws_access_key_id"_a = credentials["AccessKeyId"],
                "aws_secret_access_key"_a = credentials["SecretAccessKey"],
                "aws_session_token"_a = credentials["SessionToken"]);
            return py::make_tuple(session, credentials);
        },
        [&](py::object) -> py::object {
            logger.attr("error")(format("  **Error** {}", kSessionFailure));
            return py::str(kSessionFailure);
        });
}

// Whether a command-line word is an option whose value is secret: any
// option with "pass" in its name (abbreviated or misspelt ones included).
bool secret_option(py::handle word) {
    py::str text = py::str(word);
    if (!truthy(text.attr("startswith")("-"))) return false;
    py::object name = text.attr("split")("=", 1)[py::int_(0)];
    return truthy(name.attr("lower")().attr("__contains__")("pass"));
}

// The values of secret options in the arguments, in both forms the parser
// takes: the next argument, or after "=".
py::list secret_values(py::object argv) {
    py::list values;
    bool next = false;
    for (py::handle arg : argv) {
        if (next) {
            values.append(arg);
            next = false;
        } else if (secret_option(arg)) {
            py::list parts = py::str(arg).attr("split")("=", 1);
            if (py::len(parts) == 2)
                values.append(parts[1]);
            else
                next = true;
        }
    }
    return values;
}

// The parser's error text with every secret value replaced by the mask, as
// the banner shows it.  Error output ends up in CI logs; a misspelt password
// option must not put the password there ("unrecognized arguments: ...", or
// the value taken for a sub-command name).
py::str masked(py::object message, py::list secrets) {
    py::object re = py::module_::import("re");
    py::str text = py::str(message);
    for (py::handle value : secrets) {
        if (py::len(value) == 0) continue;
        // Only where the value stands whole: after a blank, a quote or "=",
        // and before a blank, a quote or a comma.
        py::str pattern = format("(?<![^\\s'\"=]){}(?![^\\s'\",])", re.attr("escape")(value));
        text = re.attr("sub")(pattern, kMask, text);
    }
    return text;
}

// Every parser of the command line reports its errors through masked().
void mask_errors(py::object parser, py::object argv) {
    py::list secrets = secret_values(argv);
    py::object original = global("argparse").attr("ArgumentParser").attr("error");
    py::cpp_function error(
        [secrets, original](py::object self, py::object message) { original(self, masked(message, secrets)); },
        py::name("error"));
    parser.attr("error") = py::module_::import("types").attr("MethodType")(error, parser);
}

// The option parser and its `spoke` sub-parser.
std::pair<py::object, py::object> build_parser(py::object argv) {
    py::object argparse = global("argparse");
    // No abbreviated options: a shortened password option would slip past the
    // banner's masking.
    py::object parser = argparse.attr("ArgumentParser")("description"_a = "find subnet with spoke gw inside",
                                                         "allow_abbrev"_a = false);
    py::object add = parser.attr("add_argument");
    add("--vpc", "required"_a = true, "help"_a = "AWS VPC ID");
    add("--profile", "required"_a = false, "default"_a = py::none(), "help"_a = "AWS Credentials Profile Name");
    add("--assume_role", "required"_a = true, "help"_a = "AWS IAM role ARN to assume");
    add("--region", "required"_a = true, "help"_a = "AWS Region");
    add("--output_test_config", "required"_a = false, "default"_a = "subnet.config",
        "help"_a = "specify output test config file name");
    add("--backup_folder", "required"_a = true, "help"_a = "specify backup folder");
    add("--s3_bucket", "required"_a = false, "default"_a = py::none(), "help"_a = "s3 bucket name");
    add("--info", "action"_a = "store_true", "default"_a = false, "help"_a = "show spoke/NATgw private subnet info");

    py::object subparsers =
        parser.attr("add_subparsers")("dest"_a = "subparser_name", "required"_a = true, "metavar"_a = "{spoke,natgw}");
    py::object spoke =
        subparsers.attr("add_parser")("spoke", "help"_a = "search subnet with spoke", "allow_abbrev"_a = false);
    py::object add_spoke = spoke.attr("add_argument");
    add_spoke("--controller_ip", "required"_a = false, "default"_a = py::none(), "help"_a = "Ulvena Controller IP");
    add_spoke("--controller_user", "required"_a = false, "default"_a = py::none(), "help"_a = "Ulvena Controller user");
    add_spoke(kPasswordOption, "required"_a = false, "default"_a = py::none(),
              "help"_a = "Ulvena Controller password");
    add_spoke("--spoke_gw_name", "required"_a = false, "default"_a = py::none(),
              "help"_a = "find subnet(s) with spoke gateway <spoke_gw_name>");
    add_spoke("--horizontal_scaling", "action"_a = "store_true", "default"_a = false,
              "help"_a = "find subnet(s) with horizontal-scaling spoke gateway");
    py::object natgw =
        subparsers.attr("add_parser")("natgw", "help"_a = "search subnet with natgw", "allow_abbrev"_a = false);
    for (py::object p : {parser, spoke, natgw}) mask_errors(p, argv);
    return {parser, spoke};
}

// "berthseek " and the arguments, with the controller password masked in
// both forms the parser takes: the next argument, or after "=".
py::str command_banner(py::object argv) {
    py::list words;
    words.append("berthseek");
    py::str option(kPasswordOption);
    py::str inline_form = format("{}=", option);
    bool mask_next = false;
    for (py::handle arg : argv) {
        if (mask_next) {
            words.append(kMask);
            mask_next = false;
        } else if (compare(arg, option, Py_EQ)) {
            words.append(arg);
            mask_next = true;
        } else if (truthy(arg.attr("startswith")(inline_form))) {
            words.append(format("{}{}", inline_form, kMask));
        } else {
            words.append(arg);
        }
    }
    return py::str(" ").attr("join")(words);
}

void main_() {
    py::object argv = global("sys").attr("argv")[py::slice(1, std::nullopt, std::nullopt)];
    auto [parser, spoke_parser] = build_parser(argv);
    py::object args = parser.attr("parse_args")(argv);
    bool spoke_road = !compare(args.attr("subparser_name"), py::str("natgw"), Py_EQ);
    // The login and API addresses are built from the controller address.
    if (spoke_road && !truthy(args.attr("controller_ip")))
        spoke_parser.attr("error")("the spoke sub-command needs --controller_ip");

    py::object comm = global("comm");
    comm.attr("initLogLocation")(args.attr("backup_folder"));
    comm.attr("logCommandOptions")(command_banner(argv));
    py::object logger = global("logging").attr("getLogger")("ulvena_testlibs");

    py::object session = global("start_aws_session")(args.attr("assume_role"), "profile"_a = args.attr("profile"));
    if (py::isinstance<py::str>(session)) exit_always(global("sys"), py::int_(1));
    py::object aws_session = session[py::int_(0)];
    py::object ec2_client = aws_session.attr("client")("ec2", "region_name"_a = args.attr("region"));
    py::object s3_client = global("boto3").attr("Session")("profile_name"_a = args.attr("profile")).attr("client")("s3");

    py::object backup_folder = args.attr("backup_folder");
    py::str filepath = format("{}/{}", backup_folder, args.attr("output_test_config"));
    if (!truthy(args.attr("info"))) {
        if (truthy(filepath.attr("startswith")("/")) || truthy(filepath.attr("startswith")("."))) {
            logger.attr("error")(
                format("Please remove the beginning \"/\" or a \".\" from backup_folder {}", backup_folder));
            exit_always(global("sys"), py::int_(1));
        }
        py::object path = global("pathlib").attr("Path")(filepath);
        if (truthy(path.attr("exists")())) {
            logger.attr("info")(format("- Found {}", filepath));
            exit_always(global("sys"), py::int_(0));
        }
        py::object parent = path.attr("parent");
        if (!truthy(parent.attr("exists")())) parent.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    }
    global("Globals").attr("TEST_CONFIG") = filepath;

    if (!spoke_road) {
        global("Nat").attr("findNatGws")(args, ec2_client, s3_client);
        return;
    }

    py::object controller_ip = args.attr("controller_ip");
    py::object user = args.attr("controller_user");
    py::object password = args.attr("controller_password");
    if (!truthy(password)) {
        try {
            password = global("getpass").attr("getpass")("Enter Ulvena Controller Password: ");
        } catch (py::error_already_set &e) {
            // No terminal, and standard input gave nothing: a usage error.
            if (!e.matches(PyExc_EOFError)) throw;
            // The prompt's line ends here, as if the user had pressed Enter.
            global("sys").attr("stderr").attr("write")("\n");
            logger.attr("error")(
                "  **Error** no controller password: give --controller_password, or run on a terminal to type it");
            exit_always(global("sys"), py::int_(2));
        }
    }
    py::object CID = global("get_ulvena_cid")(controller_ip, user, password);

    py::object Spoke = global("Spoke");
    if (truthy(args.attr("horizontal_scaling"))) {
        py::str url = format("https://{}/v2/api", controller_ip);
        Spoke.attr("findHsSpokes")(args, ec2_client, url, CID, args.attr("spoke_gw_name"));
    } else {
        py::str url = format("https://{}/v1/api", controller_ip);
        Spoke.attr("findClassicSpokes")(args, ec2_client, url, CID, args.attr("spoke_gw_name"));
    }
    exit_always(global("sys"), global("RunOutcome")().attr("getStatus")());
}

}  // namespace

PYBIND11_MODULE(berthseek, m) {
    py::options options;
    options.disable_function_signatures();

    m.attr("argparse") = py::module_::import("argparse");
    m.attr("boto3") = py::module_::import("boto3");
    m.attr("getpass") = py::module_::import("getpass");
    py::module_ requests = py::module_::import("requests");
    m.attr("requests") = requests;
    m.attr("sys") = py::module_::import("sys");
    py::module_ cachetools = py::module_::import("cachetools");
    m.attr("cached") = cachetools.attr("cached");
    m.attr("TTLCache") = cachetools.attr("TTLCache");
    m.attr("pathlib") = py::module_::import("pathlib");
    m.attr("Nat") = attr("ulvena_testlibs.bin.lib.nat", "Nat");
    m.attr("Spoke") = attr("ulvena_testlibs.bin.lib.spoke", "Spoke");
    m.attr("get_ulvena_cid") = attr("ulvena_testlibs.bin.lib.authgate", "get_ulvena_cid");
    m.attr("comm") = attr("ulvena_testlibs.bin.lib.sharedkit", "Common");
    m.attr("RunOutcome") = attr("ulvena_testlibs.bin.core.RunOutcome", "RunOutcome");
    m.attr("Globals") = attr("ulvena_testlibs.bin.core.Globals", "Globals");
    m.attr("logging") = py::module_::import("logging");

    requests.attr("packages").attr("urllib3").attr("disable_warnings")();

    py::cpp_function session(&start_aws_session, py::name("start_aws_session"), py::scope(m),
                             py::arg("assume_role"), py::arg("profile") = py::none(),
                             py::doc("start_aws_session(assume_role, profile=None)\n--\n\n"
                                     "A session of the assumed role and its temporary credentials."));
    m.attr("start_aws_session") =
        cachetools.attr("cached")("cache"_a = cachetools.attr("TTLCache")("maxsize"_a = 1, "ttl"_a = 1200))(session);

    m.def("main", &main_, py::doc("main()\n--\n\nRun berthseek with the command line of sys.argv."));
}
