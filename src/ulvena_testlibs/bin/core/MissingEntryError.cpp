// Raised while a polled-for value is not there yet.
#include "pyglue.hpp"

namespace py = pybind11;
using namespace pyglue;

PYBIND11_MODULE(MissingEntryError, m) {
    m.attr("MissingEntryError") =
        new_exception("ulvena_testlibs.bin.core.MissingEntryError.MissingEntryError");
}
