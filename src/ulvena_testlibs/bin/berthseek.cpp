// berthseek: finds the test subnets behind a VPC's spoke gateways or public
// NAT gateways and writes them as the test-config file that benchlaunch reads.
//
// Every name main uses (argparse, boto3, getpass, sys, pathlib, Nat, Spoke,
// get_ulvena_cid, comm, RunOutcome, Globals, logging and start_aws_session)
// is looked up in the module's namespace when it runs, so a patched attribute
// is seen at once.
#include "pyglue.hpp"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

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

// ---------------------------------------------------------------- the password in the arguments
//
// No message of the program may show the controller password, whatever a
// paste or a slip did to its option: an option copied from a document comes
// with a typographic dash, a quote or a no-break space, and a word argparse
// takes for another option's value or for an unknown option changes how the
// words after it are read.  So the password option is recognised by the
// characters of its name, not by the parser's reading, and every other
// question ("is this an option?", "does it take a value?") is answered by
// the parsers' own tables, as argparse answers it.

// Whether a character is a dash to a reader: Unicode dash punctuation (the
// hyphen-minus among it) and every character named a dash, a hyphen or a
// minus (the minus signs, the soft hyphen, their small, fullwidth and
// superscript forms).  argparse reads only "-" as one; the others come with
// an option pasted from a document.
bool dash_like(py::handle ch) {
    py::object unicodedata = py::module_::import("unicodedata");
    if (compare(unicodedata.attr("category")(ch), py::str("Pd"), Py_EQ)) return true;
    py::str name = unicodedata.attr("name")(ch, "");
    for (const char *kind : {"DASH", "HYPHEN", "MINUS"})
        if (truthy(name.attr("__contains__")(kind))) return true;
    return false;
}

// Whether a word is typed as an option: it begins with a dash.  "-" alone
// and "--" are arguments to argparse.
bool option_like(py::str word) {
    if (py::len(word) < 2 || compare(word, py::str("--"), Py_EQ)) return false;
    return dash_like(word[py::int_(0)]);
}

// Text as it is compared with the option's name: in its compatibility form
// (a fullwidth letter is that letter to a reader) and case-folded.
py::str fold(py::handle text) {
    py::object normalize = py::module_::import("unicodedata").attr("normalize");
    return normalize("NFKC", text).attr("casefold")();
}

// The password option's name as the spoke sub-parser holds it, without its
// leading dashes and folded ("controller_password"), and the length of the
// shortest abbreviation that the sub-parser resolves to that option alone
// ("controller_p"), found by argparse's own resolution.
struct PasswordName {
    py::str name;
    size_t shortest;
};

PasswordName password_name(py::object spoke, py::object action) {
    py::str option = action.attr("option_strings")[py::int_(0)];
    py::str bare = option.attr("lstrip")(spoke.attr("prefix_chars"));
    size_t dashes = py::len(option) - py::len(bare), length = py::len(option), shortest = length;
    for (size_t n = dashes + 1; n <= length; ++n) {
        py::list matches = spoke.attr("_get_option_tuples")(option[py::slice(0, n, 1)]);
        if (py::len(matches) == 1 && py::object(matches[0][py::int_(0)]).is(action)) {
            shortest = n;
            break;
        }
    }
    return {fold(bare), shortest - dashes};
}

// Where the password option's name stands in a word.  It may follow any
// characters (dashes, none, a pasted dash, a quote, "/", "+"), in any letter
// case, in full or abbreviated as argparse takes it, and anything may follow
// it: "=", ":", a blank or a no-break space, a closing quote, the password
// glued on.  `end` is where the rest of the word begins, which may hold the
// password and is never shown; "=" right after the name stays in sight
// (`inline_value`), as in the parser's own form "--controller_password=".
struct NameInWord {
    bool found = false;
    size_t end = 0;
    bool inline_value = false;
};

NameInWord find_password_name(py::str word, const PasswordName &password) {
    NameInWord result;
    // each character folded, and where its folding begins in the folded word
    py::list pieces;
    std::vector<size_t> starts;
    size_t at = 0;
    for (py::handle ch : word) {
        py::str piece = fold(ch);
        starts.push_back(at);
        at += py::len(piece);
        pieces.append(piece);
    }
    starts.push_back(at);
    py::str folded = py::str("").attr("join")(pieces);
    Py_ssize_t begin = py::int_(folded.attr("find")(password.name[py::slice(0, password.shortest, 1)]));
    if (begin < 0) return result;
    size_t stop = begin + password.shortest, full = py::len(password.name);
    while (stop - begin < full && stop < at &&
           PyUnicode_ReadChar(folded.ptr(), stop) == PyUnicode_ReadChar(password.name.ptr(), stop - begin))
        ++stop;
    // The first character after the name; one whose folding the name takes
    // only in part is masked with the rest.
    size_t end = 0;
    while (starts[end] < stop) ++end;
    if (starts[end] > stop) --end;
    result.found = true;
    result.end = end;
    if (end < py::len(word) && compare(word[py::int_(end)], py::str("="), Py_EQ)) {
        result.end = end + 1;
        result.inline_value = true;
    }
    return result;
}

// How a parser reads a word, by its own tables, as argparse's _parse_optional
// does: an argument; one of its options (exactly, after "=" or abbreviated),
// with whether the next word is that option's value; or an option it does not
// know, which is also what an ambiguous abbreviation is here (argparse stops
// on it with an error that quotes the word).
enum class Kind { argument, option, unknown_option };

struct Reading {
    Kind kind;
    bool takes_next = false;
};

Reading read_word(py::object parser, py::str word) {
    py::str chars = parser.attr("prefix_chars");
    size_t n = py::len(word);
    if (n == 0 || !contains_item(chars, word[py::int_(0)])) return {Kind::argument};
    py::dict actions = parser.attr("_option_string_actions");
    auto option = [](py::handle action, bool value_given) -> Reading {
        return {Kind::option, !value_given && !compare(action.attr("nargs"), py::int_(0), Py_EQ)};
    };
    if (actions.contains(word)) return option(actions[word], false);
    if (n == 1) return {Kind::argument};
    py::list parts = word.attr("split")("=", 1);
    if (py::len(parts) == 2 && actions.contains(parts[0])) return option(actions[parts[0]], true);
    py::list matches = parser.attr("_get_option_tuples")(word);
    if (py::len(matches) > 1) return {Kind::unknown_option};
    // the value attached to the option, if any, is the last of the match
    if (py::len(matches) == 1) return option(matches[0][py::int_(0)], !py::object(matches[0][py::int_(-1)]).is_none());
    if (truthy(parser.attr("_negative_number_matcher").attr("match")(word)) &&
        !truthy(parser.attr("_has_negative_number_optionals")))
        return {Kind::argument};
    if (contains_item(word, py::str(" "))) return {Kind::argument};
    return {Kind::unknown_option};
}

// Where argparse may cut a word when a message quotes only part of it: at
// its start, after a one-dash option's letter ("-pVALUE": "ignored explicit
// argument 'VALUE'") and after the first "=".
std::vector<size_t> cuts(py::str word, py::object parser) {
    std::vector<size_t> at{0};
    py::str chars = parser.attr("prefix_chars");
    if (py::len(word) > 2 && contains_item(chars, word[py::int_(0)]) && !contains_item(chars, word[py::int_(1)]))
        at.push_back(2);
    Py_ssize_t equals = py::int_(word.attr("find")("="));
    if (equals >= 0) at.push_back(equals + 1);
    return at;
}

// Keeps a word's text from `from` on out of the parser's messages, in every
// piece of the word a message may quote: the pair of the text printed before
// it that stays in sight, and the text itself.
void mask_from(py::list &values, py::str word, size_t from, py::object parser) {
    size_t length = py::len(word);
    if (from >= length) return;
    py::str rest = word[py::slice(from, length, 1)];
    for (size_t cut : cuts(word, parser)) {
        if (cut <= from)
            values.append(py::make_tuple(word[py::slice(cut, from, 1)], rest));
        else
            values.append(py::make_tuple(py::str(""), word[py::slice(cut, length, 1)]));
    }
}

// The values in the arguments that the parsers' messages must not show.
// Each is a pair: the text printed before the value that the mask keeps, and
// the value.
// - A word that holds the password option's name: the rest of the word after
//   the name, and the next word whole, whatever either holds; over-masking an
//   ordinary value in an error is the price of never showing a password.
// - An option no parser knows (one typed with a dash and not in the table of
//   the parser that reads it, ambiguous abbreviations included): argparse
//   cannot tell a misspelt password option from any other, so neither can
//   this.  Its value after "=", or else what is glued to a one-dash
//   option's letter and the next word, unless that word is one the parser
//   takes as its own (an option or the sub-command's name) or holds the
//   password option's name (masked by its own rule).
// The words are read as the parsers read them: the main parser's table up to
// the sub-command's name, the sub-parser's after it, a flag taking no value,
// so that no word is taken for the value of an option that has none.
py::list secret_values(py::object argv, py::object parser, py::object commands, const PasswordName &password) {
    py::list words(argv);
    py::list values;
    py::object current = parser;
    bool before_command = true;
    bool value_due = false;
    size_t count = py::len(words);
    auto own_word = [&](py::str word) {
        return read_word(current, word).kind == Kind::option || (before_command && contains_item(commands, word));
    };
    for (size_t i = 0; i < count; ++i) {
        py::str word = py::str(words[i]);
        Reading reading = read_word(current, word);
        bool option_value = value_due && reading.kind == Kind::argument;
        value_due = reading.kind == Kind::option && reading.takes_next;
        bool has_next = i + 1 < count;
        NameInWord name = find_password_name(word, password);
        if (name.found) {
            mask_from(values, word, name.end, current);
            if (has_next) mask_from(values, py::str(words[i + 1]), 0, current);
        } else if (option_like(word) && reading.kind != Kind::option) {
            py::str chars = current.attr("prefix_chars");
            Py_ssize_t equals = py::int_(word.attr("find")("="));
            if (equals >= 0) {
                mask_from(values, word, equals + 1, current);
            } else {
                // "-pVALUE" may be a short option with its value glued on, or
                // a long one typed with one dash ("-password") whose value
                // follows: both are kept back.
                if (py::len(word) > 2 && contains_item(chars, word[py::int_(0)]) &&
                    !contains_item(chars, word[py::int_(1)]))
                    mask_from(values, word, 2, current);
                if (has_next) {
                    py::str next = py::str(words[i + 1]);
                    if (!own_word(next) && !find_password_name(next, password).found)
                        mask_from(values, next, 0, current);
                }
            }
        }
        // The first argument the main parser does not give to an option is
        // the sub-command's name: the sub-parser reads every word after it.
        if (before_command && reading.kind == Kind::argument && !option_value && contains_item(commands, word)) {
            current = commands[word];
            before_command = false;
        }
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

// The option parser, its `spoke` sub-parser and the password option's name.
struct Parsers {
    py::object parser;
    py::object spoke;
    PasswordName password;
};

// The option parser and its sub-parsers.  Each takes an option by any
// abbreviation that names it alone, as argparse does; the banner and the
// usage errors mask the password option's value in those forms too.
Parsers build_parser(py::object argv) {
    py::object argparse = global("argparse");
    py::object parser = argparse.attr("ArgumentParser")("description"_a = "find subnet with spoke gw inside");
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
    py::object spoke = subparsers.attr("add_parser")("spoke", "help"_a = "search subnet with spoke");
    py::object add_spoke = spoke.attr("add_argument");
    add_spoke("--controller_ip", "required"_a = false, "default"_a = py::none(), "help"_a = "Ulvena Controller IP");
    add_spoke("--controller_user", "required"_a = false, "default"_a = py::none(), "help"_a = "Ulvena Controller user");
    py::object password_action = add_spoke(kPasswordOption, "required"_a = false, "default"_a = py::none(),
                                           "help"_a = "Ulvena Controller password");
    add_spoke("--spoke_gw_name", "required"_a = false, "default"_a = py::none(),
              "help"_a = "find subnet(s) with spoke gateway <spoke_gw_name>");
    add_spoke("--horizontal_scaling", "action"_a = "store_true", "default"_a = false,
              "help"_a = "find subnet(s) with horizontal-scaling spoke gateway");
    py::object natgw = subparsers.attr("add_parser")("natgw", "help"_a = "search subnet with natgw");
    PasswordName password = password_name(spoke, password_action);
    py::list secrets = secret_values(argv, parser, subparsers.attr("choices"), password);
    for (py::object p : {parser, spoke, natgw}) mask_output(p, secrets);
    return {parser, spoke, password};
}

// "berthseek " and the arguments, with the controller password masked: in a
// word that holds the password option's name, whatever comes after the name
// (after "=" in the parser's own form), and the next word unless the value
// was given after "=".  Every other word is shown as typed.
py::str command_banner(py::object argv, const PasswordName &password) {
    py::list words;
    words.append("berthseek");
    bool mask_next = false;
    for (py::handle arg : argv) {
        py::str word = py::str(arg);
        NameInWord name = find_password_name(word, password);
        if (mask_next)
            words.append(kMask);
        else if (name.found && (name.end < py::len(word) || name.inline_value))
            words.append(concat({word[py::slice(0, name.end, 1)], py::str(kMask)}));
        else
            words.append(word);
        mask_next = name.found && !name.inline_value;
    }
    return py::str(" ").attr("join")(words);
}

// Whether a value holds the password option pasted where another option's
// value belongs ("--region \u2013controller_password=PW" with the region left
// out), or glued onto that value ("us-east-1\u2013controller_password=PW"):
// the option's name, in full or abbreviated as argparse takes it, at the
// value's start or after a character that is no ASCII letter or digit (a
// dash, a look-alike, a quote), and ending there: the full name, or an
// abbreviation that the value's next character (if any) does not go on from
// as a word.  An ordinary value that merely holds those letters
// ("role/Controller_Prod", "gw-controller_pw", "controller_p1") does not.
bool pasted_password_option(py::str value, const PasswordName &password) {
    py::str folded = fold(value);
    size_t n = py::len(folded), full = py::len(password.name);
    auto word_char = [&](size_t at) {
        Py_UCS4 ch = PyUnicode_ReadChar(folded.ptr(), at);
        return ch < 128 && std::isalnum(static_cast<int>(ch));
    };
    for (size_t at = 0; at < n; ++at) {
        if (at > 0 && word_char(at - 1)) continue;
        size_t same = 0;
        while (same < full && at + same < n &&
               PyUnicode_ReadChar(folded.ptr(), at + same) == PyUnicode_ReadChar(password.name.ptr(), same))
            ++same;
        if (same < password.shortest) continue;
        if (same == full || at + same == n || !word_char(at + same)) return true;
    }
    return false;
}

// Such a value would go on as a region, a user name or an address, to be
// sent to a peer and quoted back in its errors.  The command line is a usage
// error, told by the parser that took the value (its messages are masked),
// and nothing runs.
void refuse_pasted_password(py::object args, std::initializer_list<py::object> parsers,
                            const PasswordName &password) {
    for (const py::object &p : parsers)
        for (py::handle action : p.attr("_actions")) {
            py::object dest = action.attr("dest");
            if (!truthy(action.attr("option_strings")) || !py::hasattr(args, py::str(dest))) continue;
            py::object value = py::getattr(args, py::str(dest));
            // the password option's own value may hold anything
            if (!py::isinstance<py::str>(value) || compare(dest, py::str(kPasswordOption + 2), Py_EQ)) continue;
            if (!pasted_password_option(py::str(value), password)) continue;
            p.attr("error")(format("argument {}: the value holds the controller password option",
                                   py::str("/").attr("join")(action.attr("option_strings"))));
        }
}

// The arguments parsed as parse_args parses them.  The words the parsers
// could not place are named in the usage error as argparse names them, less
// those that do not look like options: one of those may be anything the
// user typed, a password after a misspelt option pasted with a character
// that is no dash among them, and is shown as the mask.  Options stay in
// sight (their values are masked by the parsers' messages).
py::object parse_args(py::object parser, py::object argv) {
    py::tuple parsed = parser.attr("parse_known_args")(argv);
    py::list extras = parsed[1];
    if (py::len(extras) == 0) return parsed[0];
    py::list shown;
    for (py::handle word : extras) shown.append(option_like(py::str(word)) ? py::str(word) : py::str(kMask));
    parser.attr("error")(concat({py::str("unrecognized arguments: "), py::str(" ").attr("join")(shown)}));
    return parsed[0];
}

void main_() {
    py::object argv = global("sys").attr("argv")[py::slice(1, std::nullopt, std::nullopt)];
    auto [parser, spoke_parser, password_name] = build_parser(argv);
    py::object args = parse_args(parser, argv);
    refuse_pasted_password(args, {parser, spoke_parser}, password_name);
    bool spoke_road = !compare(args.attr("subparser_name"), py::str("natgw"), Py_EQ);
    // The login and API addresses are built from the controller address.
    if (spoke_road && !truthy(args.attr("controller_ip")))
        spoke_parser.attr("error")("the spoke sub-command needs --controller_ip");

    py::object comm = global("comm");
    comm.attr("initLogLocation")(args.attr("backup_folder"));
    comm.attr("logCommandOptions")(command_banner(argv, password_name));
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
