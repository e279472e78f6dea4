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

// The dashes an option may be typed with: the hyphen, and the dashes a
// document or a font puts in its place (an option pasted from one): the
// Unicode hyphens and dashes (hyphen, non-breaking hyphen, figure dash, en
// and em dash, horizontal bar), the minus sign, the small em dash and the
// small and fullwidth hyphen-minus.  argparse reads none of them as "-".
const char *kDashes = "-\u2010\u2011\u2012\u2013\u2014\u2015\u2212\ufe58\ufe63\uff0d";

// A word without its leading dashes, up to "=", in lower case.
py::str option_name(py::str text) {
    py::str rest = text.attr("lstrip")(kDashes);
    return py::str(rest.attr("split")("=", 1)[py::int_(0)]).attr("lower")();
}

// Whether a word names the password option itself after any run of dashes,
// or none (a pasted option argparse takes for an argument).
bool names_password_option(py::str text) { return compare(option_name(text), py::str(kPasswordOption + 2), Py_EQ); }

// Whether a command-line word is an option whose value is secret: any
// option with "pass" in its name (abbreviated or misspelt ones included),
// and the password option's name after any run of dashes or none.
bool secret_option(py::handle word) {
    py::str text = py::str(word);
    if (names_password_option(text)) return true;
    if (py::len(text) == 0 || !truthy(py::str(kDashes).attr("__contains__")(text[py::int_(0)]))) return false;
    return truthy(option_name(text).attr("__contains__")("pass"));
}

// Whether a command-line word is an option none of the parsers knows by that
// name.  Its value is kept from the error text as well: a password option
// misspelt beyond "pass" (--controller_pasword, --controller_pw) is one of
// these, and so is one typed with a pasted dash.  So is an abbreviation: one
// of the password option (--controller_p) gives the password, and argparse
// quotes the value attached to an ambiguous one in its error ("ambiguous
// option: --controller_=VALUE could match ...").  "-" alone and "--" are
// arguments, not options.
bool unknown_option(py::handle word, const py::set &known) {
    py::str text = py::str(word);
    if (py::len(text) < 2 || compare(text, py::str("--"), Py_EQ) ||
        !truthy(py::str(kDashes).attr("__contains__")(text[py::int_(0)])))
        return false;
    return !known.contains(text.attr("split")("=", 1)[py::int_(0)]);
}

// Whether a word is one the parsers take as their own (one of their options,
// in either form, or a sub-command name) rather than as an option's value.
bool parser_word(py::handle word, const py::set &known) {
    py::str text = py::str(word);
    return known.contains(text) ||
           (truthy(text.attr("startswith")("-")) && known.contains(text.attr("split")("=", 1)[py::int_(0)]));
}

// Whether a word is read by argparse as one hyphen and one letter with the
// option's value glued on ("-pVALUE"); "-p=VALUE" is the "=" form.  The
// password option's name after one hyphen is that option, not "-c" and a value.
bool short_with_value(py::str text) {
    if (py::len(text) < 3 || !truthy(text.attr("startswith")("-")) || truthy(text.attr("startswith")("--")))
        return false;
    return !compare(text[py::int_(2)], py::str("="), Py_EQ) && !names_password_option(text);
}

// Whether a word is a password option that a message names as typed: one
// hyphen and a letter ("-MyPass1") read as a short option would show that
// letter before the mask, and may as well be a password.
bool named_secret_option(py::handle word) {
    py::str text = py::str(word);
    return secret_option(text) && !short_with_value(text);
}

// Whether a word after a password option, masked as its value, is also an
// option whose own value may follow: a second password option, perhaps
// abbreviated ("--controller_password --controller_p PASSWORD"), or an
// unknown one, which argparse takes for options of their own and leaves the
// password after them to be shown (as the sub-command's name).  A word read
// as one hyphen and a letter with a value glued on holds its value itself.
bool option_with_own_value(py::handle word, const py::set &known) {
    return (secret_option(word) || unknown_option(word, known)) && !short_with_value(py::str(word));
}

// The values in the arguments that the parsers' messages must not show, in
// each form the parser takes: the next argument, after "=", or glued to a
// short option.  Each is a pair: the text printed before the value that the
// mask keeps (the short option glued to it), and the value.  Those of a
// password option, and those of an option no parser knows: argparse cannot
// tell a misspelt password option from any other unknown one, so neither can
// this.  The argument after such an option is its value unless the parsers
// take it as their own.  After a password option that value is the password,
// whatever it holds (a leading "-", "pass"), and is masked whole; one that is
// an option with a value of its own is then read as an option too.  After an
// unknown option a value that is a password option is read as one, and one
// that begins with "-" may be a password as well as the next option typed,
// so it is masked whole and then read as an option too.
py::list secret_values(py::object argv, const py::set &known) {
    py::list words(argv);
    py::list values;
    py::str bare("");
    size_t count = py::len(words);
    for (size_t i = 0; i < count; ++i) {
        py::object word = words[i];
        bool password = secret_option(word);
        bool unknown = unknown_option(word, known);
        if (!password && !unknown) continue;
        py::str text = py::str(word);
        if (unknown && short_with_value(text)) {
            py::str value = text[py::slice(2, std::nullopt, std::nullopt)];
            // A glued value that holds "pass" may be a password typed with a
            // leading "-": its first letter is not shown either.
            if (truthy(value.attr("lower")().attr("__contains__")("pass")))
                values.append(py::make_tuple(bare, text));
            else
                values.append(py::make_tuple(text[py::slice(0, 2, 1)], value));
            // argparse names a glued value alone in some messages
            values.append(py::make_tuple(bare, value));
            // "-pass PASSWORD": a password option as well, whose value may follow
            if (!password) continue;
        }
        py::list parts = text.attr("split")("=", 1);
        if (py::len(parts) == 2) {
            values.append(py::make_tuple(bare, parts[1]));
            continue;
        }
        if (i + 1 == count) break;
        py::object next = words[i + 1];
        if (parser_word(next, known) || (!password && named_secret_option(next))) continue;
        values.append(py::make_tuple(bare, next));
        bool read_on = password ? option_with_own_value(next, known) : truthy(py::str(next).attr("startswith")("-"));
        if (!read_on) ++i;
    }
    return values;
}

// The text with every secret value replaced by the mask, as the banner shows
// it.  Error output ends up in CI logs; a misspelt password option must not
// put the password there ("unrecognized arguments: ...", or the value taken
// for a sub-command name).  argparse shows a value as typed in some messages
// and through repr() in others ("invalid choice: 'pa\\ss'"); the ascii()
// form is masked as well, so that no way of quoting a value shows it.  A
// short option glued to its value stays in sight: "-p******".
py::str masked(py::object message, py::list secrets) {
    py::object re = py::module_::import("re");
    py::object builtins = py::module_::import("builtins");
    py::object repr = builtins.attr("repr");
    py::object ascii = builtins.attr("ascii");
    py::slice inside(1, -1, 1);
    // Each printed form of a value, with the text that stands for it.
    py::dict shown;
    for (py::handle secret : secrets) {
        py::str prefix = py::str(secret[py::int_(0)]);
        py::str value = py::str(secret[py::int_(1)]);
        if (py::len(value) == 0) continue;
        py::str whole = concat({prefix, value});
        py::object forms[][2] = {{whole, prefix},
                                 {repr(whole)[inside], repr(prefix)[inside]},
                                 {ascii(whole)[inside], ascii(prefix)[inside]}};
        for (auto &form : forms)
            if (!shown.contains(form[0])) shown[form[0]] = concat({form[1], py::str(kMask)});
    }
    py::str text = py::str(message);
    if (py::len(shown) == 0) return text;
    // The longest first, so that no form masks only part of a longer one.
    py::list keys = builtins.attr("sorted")(shown, "key"_a = builtins.attr("len"), "reverse"_a = true);
    py::object escaped = builtins.attr("map")(re.attr("escape"), keys);
    // Only where a value stands whole: after a blank, a quote or "=", and
    // before a blank, a quote or a comma; one pass, so the mask itself is
    // never taken for a value.
    py::str pattern = format("(?<![^\\s'\"=])(?:{})(?![^\\s'\",])", py::str("|").attr("join")(escaped));
    py::cpp_function replacement([shown](py::object match) -> py::object { return shown[match.attr("group")(0)]; });
    return re.attr("sub")(pattern, replacement, text);
}

// Everything a parser writes (its usage and help text, its error message,
// the message exit() prints) goes out through _print_message, so the mask is
// put there: no message of the parser, present or added later, bypasses it.
// The usage and help are the parser's own text, made from its options alone
// and holding no argument: they go out as they are, so that a value that
// happens to be one of their words ("--vpc VPC") is not masked there.
void mask_output(py::object parser, py::list secrets) {
    py::object original = global("argparse").attr("ArgumentParser").attr("_print_message");
    py::cpp_function print_message(
        [secrets, original](py::object self, py::object message, py::object file) {
            bool own = !truthy(message) || compare(message, self.attr("format_usage")(), Py_EQ) ||
                       compare(message, self.attr("format_help")(), Py_EQ);
            original(self, own ? message : py::object(masked(message, secrets)), file);
        },
        py::name("_print_message"), py::arg("self"), py::arg("message"), py::arg("file") = py::none());
    parser.attr("_print_message") = py::module_::import("types").attr("MethodType")(print_message, parser);
}

// The option parser, its `spoke` sub-parser and that sub-parser's option
// strings (-h/--help, argparse's own, among them).
struct Parsers {
    py::object parser;
    py::object spoke;
    py::list spoke_options;
};

// The option parser and its sub-parsers.  Each takes an option by any
// abbreviation that names it alone, as argparse does; the banner and the
// usage errors mask the password option's value in those forms too.
Parsers build_parser(py::object argv) {
    py::object argparse = global("argparse");
    // Every option string and sub-command name of the three parsers, so that
    // an option none of them knows can be told.  -h/--help is argparse's own.
    py::set known;
    known.add(py::str("-h"));
    known.add(py::str("--help"));
    py::list spoke_options;
    spoke_options.append(py::str("-h"));
    spoke_options.append(py::str("--help"));
    auto adder = [&known](py::object p, py::list *own = nullptr) {
        return [&known, p, own](auto &&...args) {
            py::object action = p.attr("add_argument")(std::forward<decltype(args)>(args)...);
            for (py::handle option : action.attr("option_strings")) {
                known.add(option);
                if (own) own->append(option);
            }
        };
    };
    py::object parser = argparse.attr("ArgumentParser")("description"_a = "find subnet with spoke gw inside");
    auto add = adder(parser);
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
    py::object spoke = subparsers.attr("add_parser")("spoke", "help"_a = "search subnet with spoke");
    auto add_spoke = adder(spoke, &spoke_options);
    add_spoke("--controller_ip", "required"_a = false, "default"_a = py::none(), "help"_a = "Ulvena Controller IP");
    add_spoke("--controller_user", "required"_a = false, "default"_a = py::none(), "help"_a = "Ulvena Controller user");
    add_spoke(kPasswordOption, "required"_a = false, "default"_a = py::none(),
              "help"_a = "Ulvena Controller password");
    add_spoke("--spoke_gw_name", "required"_a = false, "default"_a = py::none(),
              "help"_a = "find subnet(s) with spoke gateway <spoke_gw_name>");
    add_spoke("--horizontal_scaling", "action"_a = "store_true", "default"_a = false,
              "help"_a = "find subnet(s) with horizontal-scaling spoke gateway");
    py::object natgw = subparsers.attr("add_parser")("natgw", "help"_a = "search subnet with natgw");
    known.add(py::str("spoke"));
    known.add(py::str("natgw"));
    py::list secrets = secret_values(argv, known);
    for (py::object p : {parser, spoke, natgw}) mask_output(p, secrets);
    return {parser, spoke, spoke_options};
}

// The option name of a word that the spoke sub-parser reads as the password
// option, or None: the word begins with "--" and its part before any "="
// is that option's name, or an abbreviation of it and of no other option
// of the sub-parser, as argparse resolves it.  Once the command line has
// parsed, such a word is always that option, never another option's value:
// argparse reads a word of this shape as an option wherever it stands.
py::object password_option_name(py::handle word, const py::list &options) {
    py::str text = py::str(word);
    if (!truthy(text.attr("startswith")("--"))) return py::none();
    py::str name = text.attr("split")("=", 1)[py::int_(0)];
    py::str password(kPasswordOption);
    if (compare(name, password, Py_EQ)) return py::object(name);
    bool abbreviates_password = false;
    for (py::handle option : options) {
        if (!truthy(option.attr("startswith")(name))) continue;
        // the name of another option, or the start of one: not the password
        if (!compare(option, password, Py_EQ)) return py::none();
        abbreviates_password = true;
    }
    return abbreviates_password ? py::object(name) : py::none();
}

// "berthseek " and the arguments, with the controller password masked in
// every form the parser takes: under the option's name or an abbreviation
// of it, as the next argument or after "=".
py::str command_banner(py::object argv, const py::list &spoke_options) {
    py::list words;
    words.append("berthseek");
    bool mask_next = false;
    for (py::handle arg : argv) {
        if (mask_next) {
            words.append(kMask);
            mask_next = false;
            continue;
        }
        py::object name = password_option_name(arg, spoke_options);
        if (name.is_none()) {
            words.append(arg);
        } else if (compare(arg, name, Py_EQ)) {
            words.append(arg);
            mask_next = true;
        } else {
            words.append(format("{}={}", name, kMask));
        }
    }
    return py::str(" ").attr("join")(words);
}

void main_() {
    py::object argv = global("sys").attr("argv")[py::slice(1, std::nullopt, std::nullopt)];
    auto [parser, spoke_parser, spoke_options] = build_parser(argv);
    py::object args = parser.attr("parse_args")(argv);
    bool spoke_road = !compare(args.attr("subparser_name"), py::str("natgw"), Py_EQ);
    // The login and API addresses are built from the controller address.
    if (spoke_road && !truthy(args.attr("controller_ip")))
        spoke_parser.attr("error")("the spoke sub-command needs --controller_ip");

    py::object comm = global("comm");
    comm.attr("initLogLocation")(args.attr("backup_folder"));
    comm.attr("logCommandOptions")(command_banner(argv, spoke_options));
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
