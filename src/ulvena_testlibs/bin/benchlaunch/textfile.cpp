// Files written whole or not at all: the key file and the output test
// config.  An interrupted or failing write must never leave a truncated file
// where a later run, or a user, would take it for the real one.
#include "benchlaunch.hpp"

namespace benchlaunch {

void write_text_atomically(py::object path, py::object text, int mode, bool exact_mode) {
    pyglue::replace_whole(mod("os"), path, mode, exact_mode, "w", [&](py::object file) { file.attr("write")(text); });
}

}  // namespace benchlaunch
