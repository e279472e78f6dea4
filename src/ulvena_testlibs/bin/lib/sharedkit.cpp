// Common: log location, extra logging levels, the command banner and prefix
// removal.  Used as a namespace of class methods, never instantiated.
#include "pyglue.hpp"

#include <string>

namespace py = pybind11;
using namespace pyglue;

// Sets up logging for the programs and offers two string helpers, all as class methods on one
// Python class. Setting the log location first registers a DETAIL level through addLoggingLevel,
// then edits the shared logging configuration and applies it, so the level exists before any
// handler refers to it. The command banner masks password values before anything is logged. Prefix
// removal stands apart and keeps no state.
static const char *kModule = "ulvena_testlibs.bin.lib.sharedkit";

static const char *kAddLevelDoc =
    "Comprehensively adds a new logging level to the `logging` module and the\n"
    "currently configured logging class.\n\n"
    "`levelName` becomes an attribute of the `logging` module with the value\n"
    "`levelNum`. `methodName` becomes a convenience method for both `logging`\n"
    "itself and the class returned by `logging.getLoggerClass()` (usually just\n"
    "`logging.Logger`). If `methodName` is not specified, `levelName.lower()` is\n"
    "used.\n\n"
    "To avoid accidental clobberings of existing attributes, this method will\n"
    "raise an `AttributeError` if the level name is already an attribute of the\n"
    "`logging` module or if the method name is already present\n\n"
    "Example\n"
    "-------\n"
    ">>> addLoggingLevel('TRACE', logging.DEBUG - 5)\n"
    ">>> logging.getLogger(__name__).setLevel(\"TRACE\")\n"
    ">>> logging.getLogger(__name__).trace('that worked')\n"
    ">>> logging.trace('so did this')\n"
    ">>> logging.TRACE\n"
    "5\n";

// Gives the module itself, so that path, makedirs and journalsetup are read from its attributes at
// call time and a replaced attribute takes effect.
static py::module_ self_module() { return py::module_::import(kModule); }

static void add_logging_level(py::object /*cls*/, py::object levelName, py::object levelNum,
                              py::object methodName) {
    py::module_ logging = py::module_::import("logging");
    if (!truthy(methodName)) methodName = levelName.attr("lower")();

    // All three checks come before the first change, so a clash raises AttributeError and leaves
    // logging untouched. This also means that a level can be added only once per process.
    if (py::hasattr(logging, levelName))
        raise(PyExc_AttributeError, format("{} already defined in logging module", levelName));
    if (py::hasattr(logging, methodName))
        raise(PyExc_AttributeError, format("{} already defined in logging module", methodName));
    if (py::hasattr(logging.attr("getLoggerClass")(), methodName))
        raise(PyExc_AttributeError, format("{} already defined in logger class", methodName));

    py::object logger_class = logging.attr("getLoggerClass")();
    // is_method makes the function bind like a Python method once it is set on the class; a plain
    // built-in function would not receive self. The arguments go to _log as one tuple, because
    // _log takes them unexpanded and leaves the formatting for later.
    py::cpp_function logForLevel(
        [levelNum](py::object self, py::object message, py::args args, py::kwargs kwargs) {
            if (truthy(self.attr("isEnabledFor")(levelNum)))
                self.attr("_log")(levelNum, message, args, **kwargs);
        },
        py::name("logForLevel"), py::is_method(logger_class));
    // Unlike _log, logging.log takes the message arguments one by one, hence the unpacking.
    py::cpp_function logToRoot(
        [levelNum](py::object message, py::args args, py::kwargs kwargs) {
            attr("logging", "log")(levelNum, message, *args, **kwargs);
        },
        py::name("logToRoot"));

    // Registering the name lets setLevel and the configuration accept it as a string; the
    // attributes set next serve code that uses the number or calls the method.
    logging.attr("addLevelName")(levelNum, levelName);
    py::setattr(logging, levelName, levelNum);
    py::setattr(logging.attr("getLoggerClass")(), methodName, logForLevel);
    py::setattr(logging, methodName, logToRoot);
}

static void init_log_location(py::object cls, py::object log_output_path) {
    py::module_ logging = py::module_::import("logging");
    // INFO is 20, so DETAIL becomes 15, between DEBUG and INFO, with the method name detail. A
    // second call in the same process raises AttributeError here, before the configuration is
    // touched.
    cls.attr("addLoggingLevel")("DETAIL", py::object(logging.attr("INFO")) - py::int_(5));

    py::module_ mod = self_module();
    py::object folder = py::str(log_output_path) + py::str("/log");
    // The folder has to exist before dictConfig builds the handler whose file lies in it.
    if (!truthy(mod.attr("path").attr("exists")(folder))) mod.attr("makedirs")(folder);

    py::object config = mod.attr("journalsetup").attr("logging_config");
    py::object handlers = config["handlers"];
    py::object detail = logging.attr("DETAIL");
    // These writes change journalsetup's own dictionary, not a copy, so the dictConfig call below
    // sees them when it reads logging_config again.
    handlers["logConsoleHandler"]["filename"] = folder + py::str("/ulvena_testlibs.log");
    handlers["logConsoleHandler"]["level"] = detail;
    handlers["consoleHandler"]["level"] = detail;
    logging.attr("config").attr("dictConfig")(mod.attr("journalsetup").attr("logging_config"));
}

// The command line with the value of every password option replaced by one
// "******".  A value runs up to the next word that starts with "-", so a
// password holding blanks is masked whole.
static py::str mask_command(py::object command) {
    // Splitting on a single blank keeps empty words for repeated blanks, so the join at the end
    // restores the spacing of the unmasked parts.
    py::list words = command.attr("split")(" ");
    py::list out;
    size_t n = py::len(words), i = 0;
    auto is_option = [](py::handle w) { return truthy(w.attr("startswith")("-")); };
    while (i < n) {
        py::object word = words[i];
        // Only the part before the first "=" is tested, so --note=password is not taken for a
        // password option, while --db-password=x is.
        py::str name = py::str(word.attr("split")("=", 1)[py::int_(0)]);
        bool secret = is_option(word) && truthy(name.attr("__contains__")("password"));
        if (!secret) {
            out.append(word);
            ++i;
            continue;
        }
        bool inline_value = truthy(word.attr("__contains__")("="));
        // A password option that is the last word is kept as it stands; this also keeps the i += 2
        // below within the list.
        if (!inline_value && i + 1 >= n) {  // no value follows
            out.append(word);
            ++i;
            continue;
        }
        if (inline_value) {
            out.append(name + py::str("=******"));
            ++i;
        } else {
            // The word right after the option counts as its value even if it starts with "-". For
            // "--password my secret --vpc x", i += 2 passes "my", the loop below drops "secret",
            // and the result is "--password ****** --vpc x".
            out.append(word);
            out.append(py::str("******"));
            i += 2;
        }
        while (i < n && !is_option(words[i])) ++i;
    }
    return py::str(" ").attr("join")(out);
}

static void log_command_options(py::object /*cls*/, py::object command) {
    py::object logger = get_logger(kModule);
    // Padding an empty string to width 45 gives a line of 45 "#" characters.
    py::str rule = py::str("").attr("ljust")(45, "#");
    py::str masked = mask_command(command);
    py::object info = logger.attr("info");
    info("");
    info(rule);
    info("");
    info(masked);
    info("");
    info(rule);
    info("");
}

// Takes off one leading occurrence at most: "a/a/b" with prefix "a/" gives "a/b". Text that does
// not start with the prefix comes back unchanged, and an empty prefix removes nothing.
static py::object remove_prefix(py::object /*cls*/, py::object text, py::object prefix) {
    if (truthy(text.attr("startswith")(prefix)))
        return text[py::slice(py::len(prefix), std::nullopt, std::nullopt)];
    return text;
}

PYBIND11_MODULE(sharedkit, m) {
    py::options options;
    options.disable_function_signatures();
    py::module_ logging = py::module_::import("logging");
    // Importing logging alone does not load this submodule; initLogLocation reaches it as
    // logging.config.
    py::module_::import("logging.config");
    m.attr("logging") = logging;
    m.attr("makedirs") = attr("os", "makedirs");
    m.attr("path") = attr("os", "path");
    m.attr("journalsetup") = py::module_::import("ulvena_testlibs.bin.core.journalsetup");

    py::object cls = make_plain_class(kModule, "Common");
    static const std::string add_level_doc =
        text_signature_doc("addLoggingLevel(cls, levelName, levelNum, methodName=None)", kAddLevelDoc);
    static const std::string init_doc = text_signature_doc("initLogLocation(cls, log_output_path)");
    static const std::string banner_doc = text_signature_doc("logCommandOptions(cls, command)");
    static const std::string prefix_doc = text_signature_doc("remove_prefix(cls, text, prefix)");
    def_classmethod(cls, "addLoggingLevel", &add_logging_level, py::arg("cls"), py::arg("levelName"),
                    py::arg("levelNum"), py::arg("methodName") = py::none(), py::doc(add_level_doc.c_str()));
    def_classmethod(cls, "initLogLocation", &init_log_location, py::arg("cls"), py::arg("log_output_path"),
                    py::doc(init_doc.c_str()));
    def_classmethod(cls, "logCommandOptions", &log_command_options, py::arg("cls"), py::arg("command"),
                    py::doc(banner_doc.c_str()));
    def_classmethod(cls, "remove_prefix", &remove_prefix, py::arg("cls"), py::arg("text"), py::arg("prefix"),
                    py::doc(prefix_doc.c_str()));
    m.attr("Common") = cls;
}
