// pyglue: the small set of helpers every extension module of the package
// uses to behave like an ordinary Python module: call-time lookups, plain
// classes built with type(), exception classes, "except Exception" handling
// and tracebacks logged from C++, and the small text, file and exit helpers
// the modules share.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace pyglue {

namespace py = pybind11;

// ---------------------------------------------------------------- lookups

// `module.name`, looked up now (never cached: tests patch these).
inline py::object attr(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

inline py::object builtin(const char *name) { return attr("builtins", name); }

// A module as sys.modules holds it (imported now when it is not there yet).
// A module's functions reach their own namespace this way at each call, so an
// attribute a test has patched is seen at once.
inline py::module_ loaded_module(const char *name) {
    PyObject *m = PyImport_GetModule(py::str(name).ptr());
    if (m) return py::reinterpret_steal<py::module_>(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(name);
}

inline py::object get_logger(const char *name) {
    return attr("logging", "getLogger")(name);
}

// `str.format` on a literal.
template <typename... Args>
inline py::str format(const char *fmt, Args &&...args) {
    return py::str(fmt).format(std::forward<Args>(args)...);
}

// Python truth test.
inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's `a <op> b` as a bool, op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `item in container`
inline bool contains_item(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `hasattr` that counts every failing lookup as "absent".
inline bool has_attr_any(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(v);
    return true;
}

// ---------------------------------------------------------------- text

// "".join(str(piece) for piece in pieces): joined as Python text, so any text
// survives, lone surrogates (file names that are not UTF-8) included.
inline py::str concat(std::initializer_list<py::object> pieces) {
    py::list texts;
    for (const py::object &piece : pieces) texts.append(py::str(piece));
    return py::str("").attr("join")(texts);
}

// A literal piece for concat (a C string is no py::object by itself).
inline py::str text(const char *literal) { return py::str(literal); }

// `fmt % args`, the operand as given: a tuple fills one conversion per item,
// any other value (a list included) fills the one conversion.
inline py::str percent_args(const char *fmt, py::handle args) {
    return py::str(py::str(fmt).attr("__mod__")(args));
}

// `fmt % (value,)`: the value whole in place of the one conversion, so that a
// list shows bracketed and a tuple is not taken for the argument list.
inline py::str percent_whole(const char *fmt, py::handle value) {
    return percent_args(fmt, py::make_tuple(value));
}

// ---------------------------------------------------------------- files

// `with f: return body(f)` for a file object: closed on every path, an
// exception from the body passed on after the close.
template <typename Body>
inline py::object with_file(py::object f, Body &&body) {
    py::object result;
    try {
        result = body(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return result;
}

// ---------------------------------------------------------------- exits

// `sys.exit(status)` through the given sys module, as Python calls it: it
// raises SystemExit, and a replacement that returns (a test watching the
// status) lets the caller go on with what follows the call.
inline void exit_may_return(py::handle sys, py::handle status) { sys.attr("exit")(status); }

// `sys.exit(status)` that always stops: should a replacement return,
// SystemExit(status) is raised here all the same, as sys.exit raises it.
[[noreturn]] inline void exit_always(py::handle sys, py::handle status) {
    sys.attr("exit")(status);
    PyErr_SetObject(PyExc_SystemExit, status.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- classes

// A plain class made as `type(name, bases, namespace)`, with the given module.
inline py::object make_class(const char *module, const char *name, py::tuple bases,
                             py::dict ns = py::dict()) {
    ns["__module__"] = module;
    ns["__qualname__"] = name;
    return builtin("type")(name, bases, ns);
}

inline py::object make_class_from(const char *module, const char *name, py::handle base,
                                  py::dict ns = py::dict()) {
    return make_class(module, name, py::make_tuple(base), ns);
}

// A plain class with base `object`.
inline py::object make_plain_class(const char *module, const char *name, py::dict ns = py::dict()) {
    return make_class_from(module, name, (PyObject *)&PyBaseObject_Type, ns);
}

// An instance method on `cls`; the callable takes `py::object self` first.
template <typename F, typename... Extra>
inline void def_method(py::object cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
    cls.attr(name) = cf;
}

// `__init__` for a class made by make_class.  pybind11 takes any function
// named "__init__" for a constructor of one of its own classes; this one is an
// ordinary method, so that marking is taken back.
template <typename F, typename... Extra>
inline void def_init(py::object cls, F &&f, const Extra &...extra) {
    py::cpp_function cf(std::forward<F>(f), py::name("__init__"), py::is_method(cls), extra...);
    py::handle fn = py::detail::get_function(cf);
    auto *rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn.ptr()));
    for (; rec != nullptr; rec = rec->next) rec->is_constructor = false;
    cls.attr("__init__") = cf;
}

// A class method on `cls`; the callable takes `py::object cls` first.
template <typename F, typename... Extra>
inline void def_classmethod(py::object cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    cls.attr(name) = builtin("classmethod")(cf);
}

// A static method on `cls` (also the form of a `__new__`).
template <typename F, typename... Extra>
inline void def_staticmethod(py::object cls, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    cls.attr(name) = builtin("staticmethod")(cf);
}

// `super(cls, self).name`
inline py::object super_attr(py::handle cls, py::handle self, const char *name) {
    return builtin("super")(cls, self).attr(name);
}

// ---------------------------------------------------------------- exceptions

// A new exception class whose __module__ and __qualname__ come from the dotted
// name ("pkg.mod.Name").
inline py::object new_exception(const char *dotted, py::handle base = PyExc_Exception,
                                py::dict ns = py::dict()) {
    PyObject *cls = PyErr_NewException(dotted, base.ptr(), ns.ptr());
    if (!cls) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cls);
}

// Raise the Python exception `exc_type(args...)` from C++.
template <typename... Args>
[[noreturn]] inline void raise(py::handle exc_type, Args &&...args) {
    py::object exc = exc_type(std::forward<Args>(args)...);
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Re-raise a caught exception object (from a try_except handler).
[[noreturn]] inline void reraise(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// `try: body() except Exception as exc: handler(exc)`.  SystemExit,
// KeyboardInterrupt and GeneratorExit pass through untouched.  pybind11's
// own C++ exceptions (argument conversion, casts) are Python exceptions too
// and are caught the same way.
template <typename Body, typename Handler>
inline auto try_except(Body &&body, Handler &&handler) -> decltype(body()) {
    py::object exc;
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        exc = py::reinterpret_borrow<py::object>(e.value());
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        exc = py::reinterpret_borrow<py::object>(err.value());
    }
    return handler(exc);
}

// A traceback from a C++ catch block: sys.exc_info() is empty there, so pass
// the caught exception itself, e.g. logger.error(msg, exc_info=exc) or
// traceback.format_exception(exc) through the module's own binding.

// ---------------------------------------------------------------- files written whole

// What a writer does with what already stands at the name it is given.
enum class AtName {
    // As `open(path, "w")` treats it, which is what the name is documented to
    // take, and only as far as the kernel itself resolves it: the name is
    // opened first, and a symbolic link (a link to a link too) is followed by
    // the kernel with its own protections (another user's link in a shared
    // sticky folder is refused).  A regular file there, or none, is replaced
    // whole by a new file written beside that file, and only when the name
    // still leads to the very file the kernel opened; anything else there (a
    // device, a FIFO being read) is written through on what was opened, never
    // renamed over, so that `/dev/stdout` or `/dev/null` as the name never
    // replaces the system's own entry.
    open_for_writing,
    // The name itself, for a private file (a private key): a symbolic link
    // there is replaced, never followed, so that no file elsewhere becomes
    // the key; a device, FIFO or socket there is refused with
    // FileExistsError naming the path, nothing written, since whatever reads
    // from one would get the key.
    private_file,
};

// What a file is that is neither regular nor a folder nor a link, for the
// refusal's message; nullptr for those three.
inline const char *special_file_kind(py::handle stat, py::handle st_mode) {
    if (truthy(stat.attr("S_ISCHR")(st_mode))) return "a character device";
    if (truthy(stat.attr("S_ISBLK")(st_mode))) return "a block device";
    if (truthy(stat.attr("S_ISFIFO")(st_mode))) return "a FIFO";
    if (truthy(stat.attr("S_ISSOCK")(st_mode))) return "a socket";
    return nullptr;
}

// `os.<call>(path)`, None when nothing is at `path`.
inline py::object stat_at(py::handle os, const char *call, py::handle path) {
    try {
        return os.attr(call)(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

// How open_as_named may make the file at the name.
enum class Create {
    // not at all: None when nothing is at the end of the name
    no,
    // as open(path, "w") makes it, at the end of a link too
    as_named,
    // only where nothing at all stands at the name, never through a link
    nothing_there,
};

// The name opened for writing as `open(path, "w")` opens it, less what would
// change the file or wait: no O_TRUNC (a regular file is replaced whole,
// never written over in place) and O_NONBLOCK (a FIFO nobody reads is ENXIO
// naming the path, where a blocking open would wait for a reader for good).
inline py::object open_as_named(py::handle os, py::handle path, Create create, int mode) {
    py::object flags = os.attr("O_WRONLY") | os.attr("O_NONBLOCK");
    if (create != Create::no) flags = flags | os.attr("O_CREAT");
    if (create == Create::nothing_there) flags = flags | os.attr("O_EXCL");
    try {
        return os.attr("open")(path, flags, mode);
    } catch (py::error_already_set &e) {
        if (create != Create::no || !e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

// A file that takes the place of `path` whole or not at all, what stands at
// `path` treated as `at_name` says.  `body(file)` writes a new file beside
// the file it replaces (so that the rename stays within one file system),
// opened with `file_mode`; the new file is created with `mode`, and has
// exactly `mode` whatever the umask when `exact_mode`.  Without `exact_mode`
// a regular file it replaces passes its own mode on, and its owner and group
// where the process may set them (as root), as writing over it in place
// would keep them.  Only once written, flushed to the disk (the file may be
// the only copy of a private key) and closed is it renamed over that file.
// Should anything fail, only the new file is removed: what stood there stays
// as it was.  A file written through (AtName::open_for_writing) gets
// `body(file)` straight, flushed and closed.  An error names `path`, never
// the new file, which the caller does not know of.  `os` is the caller's own
// os module, so that a patched one is seen.
template <typename Body>
inline void replace_whole(py::handle os, py::handle path, AtName at_name, int mode, bool exact_mode,
                          const char *file_mode, Body &&body) {
    auto quietly = [](auto &&step) { try_except(step, [](py::object) { return py::none(); }); };
    py::module_ stat = py::module_::import("stat");
    py::module_ errno_module = py::module_::import("errno");
    py::object os_path = os.attr("path");
    // The name the new file is renamed to, and what stands there.
    py::object target = py::reinterpret_borrow<py::object>(path);
    py::object existing = py::none();
    // What the kernel opened at the name (AtName::open_for_writing), held
    // open until the new file is in place: the file replaced must be this one.
    py::object opened = py::none();
    // Nothing at all stood at the name: the file is made there only once the
    // new one is written, and never through a link put there meanwhile.
    bool nothing_there = false;
    // The file at the name is one this call made (empty until replaced): a
    // failure takes it away again, so that no empty file is left for a
    // finished one.
    bool made_here = false;
    py::object temporary = py::none();
    py::object folder = py::none();
    // Whether `candidate` is, by this process's own resolution, the very file
    // the kernel opened.
    auto is_opened = [&](py::handle candidate) {
        py::object there = stat_at(os, "lstat", candidate);
        if (there.is_none()) return false;
        py::object was = os.attr("fstat")(opened);
        return compare(there.attr("st_dev"), was.attr("st_dev"), Py_EQ) &&
               compare(there.attr("st_ino"), was.attr("st_ino"), Py_EQ);
    };
    auto changed_meanwhile = [&]() {
        raise(builtin("OSError"), errno_module.attr("EBUSY"),
              "Not the file opened: the name was changed meanwhile; nothing written", path);
    };
    auto undo = [&]() {
        auto close_opened = [&]() {
            if (!opened.is_none()) quietly([&]() { return os.attr("close")(opened); });
            opened = py::none();
        };
        try {
            if (made_here)
                for (py::handle candidate : {py::handle(target), path})
                    if (try_except([&]() { return is_opened(candidate); }, [](py::object) { return false; })) {
                        quietly([&]() { return os.attr("unlink")(candidate); });
                        break;
                    }
        } catch (...) {
            close_opened();
            throw;
        }
        close_opened();
    };
    try {
        if (at_name == AtName::open_for_writing) {
            opened = open_as_named(os, path, Create::no, mode);
            if (!opened.is_none()) {
                // The kernel's verdict on writing there as open(path, "w")
                // asks for it (O_CREAT): another user's FIFO or file in a
                // shared sticky folder is refused (fs.protected_fifos,
                // fs.protected_regular), as it would be to open(path, "w").
                // It must still be the file first found.
                py::object first = opened, was;
                opened = py::none();
                try {
                    was = os.attr("fstat")(first);
                    opened = open_as_named(os, path, Create::as_named, mode);
                } catch (...) {
                    quietly([&]() { return os.attr("close")(first); });
                    throw;
                }
                quietly([&]() { return os.attr("close")(first); });
                py::object is = os.attr("fstat")(opened);
                if (!compare(was.attr("st_dev"), is.attr("st_dev"), Py_EQ) ||
                    !compare(was.attr("st_ino"), is.attr("st_ino"), Py_EQ))
                    changed_meanwhile();
            } else if (truthy(os_path.attr("lexists")(path))) {
                // A link that leads nowhere: its target is made, by the
                // kernel, as open(path, "w") makes it.  It stands empty
                // while the new file is written (a kill then leaves it so);
                // made only at the end, it would be made after this process
                // had written beside its own resolution of the link.
                opened = open_as_named(os, path, Create::as_named, mode);
                made_here = true;
            }
            if (!opened.is_none()) {
                existing = os.attr("fstat")(opened);
                if (!truthy(stat.attr("S_ISREG")(existing.attr("st_mode")))) {
                    // Written to as a blocking open would: a FIFO's reader
                    // may take its time.  No fsync: a device or a FIFO has no
                    // disk to sync to.
                    os.attr("set_blocking")(opened, true);
                    py::object file = os.attr("fdopen")(opened, file_mode);
                    opened = py::none();
                    try {
                        body(file);
                    } catch (...) {
                        quietly([&]() { return file.attr("close")(); });
                        throw;
                    }
                    file.attr("close")();
                    return;
                }
                // Checked before anything is written beside it: a name
                // swapped for a link since the kernel opened it leads into
                // a folder of someone else's choosing.
                target = os_path.attr("realpath")(path);
                if (!is_opened(target)) changed_meanwhile();
            } else {
                nothing_there = true;
                // The folder as it resolves now; the name itself is made
                // only where nothing stands at it (O_EXCL), never followed.
                py::object parent = os_path.attr("dirname")(path);
                target = os_path.attr("join")(os_path.attr("realpath")(truthy(parent) ? parent
                                                                                      : py::object(os.attr("curdir"))),
                                              os_path.attr("basename")(path));
            }
        } else {
            existing = stat_at(os, "lstat", path);
            const char *kind = existing.is_none() ? nullptr : special_file_kind(stat, existing.attr("st_mode"));
            if (kind)
                raise(builtin("FileExistsError"), errno_module.attr("EEXIST"),
                      format("Not a regular file ({})", kind), path);
        }
        int new_mode = mode;
        bool keep_owner = false;
        if (!exact_mode && !existing.is_none() && truthy(stat.attr("S_ISREG")(existing.attr("st_mode")))) {
            new_mode = stat.attr("S_IMODE")(existing.attr("st_mode")).cast<int>();
            exact_mode = true;
            keep_owner = true;
        }
        // The start of the target's name tells what a leftover was for; no
        // more of it than keeps the new name within the file system's limit.
        py::object start = os_path.attr("basename")(target)[py::slice(0, 32, 1)];
        py::object name = format(".{}.{}.tmp", start, os.attr("urandom")(6).attr("hex")());
        folder = os_path.attr("dirname")(target);
        temporary = os_path.attr("join")(folder, name);
        py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_NOFOLLOW");
        py::object fd = os.attr("open")(temporary, flags, new_mode);
        auto discard = [&]() { quietly([&]() { return os.attr("unlink")(temporary); }); };
        py::object file;
        try {
            if (keep_owner) {
                // Before the mode: a change of owner takes the set-id bits off.
                py::object uid = existing.attr("st_uid"), gid = existing.attr("st_gid");
                py::object made = os.attr("fstat")(fd);
                if (!compare(made.attr("st_uid"), uid, Py_EQ) || !compare(made.attr("st_gid"), gid, Py_EQ)) {
                    // Not root, or an owner that this user namespace has no
                    // number for: the new file stays the process's own.
                    try {
                        os.attr("fchown")(fd, uid, gid);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_OSError)) throw;
                        py::object code = e.value().attr("errno");
                        if (!code.equal(errno_module.attr("EPERM")) && !code.equal(errno_module.attr("EINVAL"))) throw;
                    }
                }
            }
            if (exact_mode) os.attr("fchmod")(fd, new_mode);
            file = os.attr("fdopen")(fd, file_mode);
        } catch (...) {
            quietly([&]() { return os.attr("close")(fd); });
            discard();
            throw;
        }
        try {
            try {
                body(file);
                file.attr("flush")();
                os.attr("fsync")(file.attr("fileno")());
            } catch (...) {
                quietly([&]() { return file.attr("close")(); });
                throw;
            }
            file.attr("close")();
            if (at_name == AtName::open_for_writing) {
                if (nothing_there) {
                    opened = open_as_named(os, path, Create::nothing_there, mode);
                    made_here = true;
                }
                // The target named by this process's own resolution must
                // still be the very regular file the kernel opened, not a
                // link put there since, nor whatever a swapped name leads to.
                if (!truthy(stat.attr("S_ISREG")(os.attr("fstat")(opened).attr("st_mode"))) || !is_opened(target))
                    changed_meanwhile();
            }
            os.attr("replace")(temporary, target);
            made_here = false;
        } catch (...) {
            discard();
            throw;
        }
    } catch (py::error_already_set &e) {
        undo();
        if (e.matches(PyExc_OSError) && !temporary.is_none()) {
            py::object exc = e.value();
            if (py::object(exc.attr("filename")).equal(temporary)) {
                exc.attr("filename") = path;
                // Unset, not None: a None would still be shown as "-> None".
                if (PyObject_DelAttrString(exc.ptr(), "filename2") != 0) throw py::error_already_set();
            }
        }
        throw;
    } catch (...) {
        undo();
        throw;
    }
    undo();
    // The rename lasts only once the folder is on the disk too; the file is
    // in place already, so a folder that cannot be synced changes nothing.
    quietly([&]() {
        py::object dir_fd = os.attr("open")(truthy(folder) ? folder : py::object(os.attr("curdir")),
                                            os.attr("O_RDONLY") | os.attr("O_DIRECTORY"));
        try {
            os.attr("fsync")(dir_fd);
        } catch (...) {
            os.attr("close")(dir_fd);
            throw;
        }
        return os.attr("close")(dir_fd);
    });
}

// Text files put in place whole: a write cut short (a full disk, a kill)
// leaves no broken file that a later run would take for a finished one.  The
// pieces are written in turn; without `exact_mode` the file gets what
// `open(path, "w")` would give it (`mode` less the umask, or the mode of the
// file it replaces).
inline void write_text_file(py::handle os, py::handle path, std::initializer_list<py::handle> pieces,
                            AtName at_name, int mode = 0666, bool exact_mode = false) {
    replace_whole(os, path, at_name, mode, exact_mode, "w", [&](py::object f) {
        for (py::handle piece : pieces) f.attr("write")(piece);
    });
}

// Callable taking a text signature in its docstring: "name(a, b=1)\n--\n\n".
inline std::string text_signature_doc(const std::string &signature, const std::string &doc = "") {
    return signature + "\n--\n\n" + doc;
}

}  // namespace pyglue
