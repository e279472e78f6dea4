// Files written whole or not at all: the key file and the output test
// config.  An interrupted or failing write must never leave a truncated file
// where a later run, or a user, would take it for the real one.
#include "benchlaunch.hpp"

namespace benchlaunch {

void write_text_atomically(py::object path, py::object text, int mode, bool exact_mode) {
    py::object os = mod("os");
    py::object os_path = os.attr("path");
    py::object folder = os_path.attr("dirname")(path);
    if (!pyglue::truthy(folder)) folder = py::str(".");
    // Beside the target, so that the rename stays within one file system.
    py::object name = pyglue::format(".{}.{}.tmp", os_path.attr("basename")(path), os.attr("urandom")(6).attr("hex")());
    py::object temporary = os_path.attr("join")(folder, name);
    int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>();
    py::object fd = os.attr("open")(temporary, flags, mode);
    auto discard = [&]() {
        pyglue::try_except([&]() { return os.attr("unlink")(temporary); }, [](py::object) { return py::none(); });
    };
    py::object file;
    try {
        if (exact_mode) os.attr("fchmod")(fd, mode);
        file = os.attr("fdopen")(fd, "w");
    } catch (...) {
        pyglue::try_except([&]() { return os.attr("close")(fd); }, [](py::object) { return py::none(); });
        discard();
        throw;
    }
    try {
        try {
            file.attr("write")(text);
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        os.attr("replace")(temporary, path);
    } catch (...) {
        discard();
        throw;
    }
}

}  // namespace benchlaunch
