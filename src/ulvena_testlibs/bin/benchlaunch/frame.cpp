// benchlaunch's top level: imports, constants and the exception class.
#include "benchlaunch.hpp"

namespace benchlaunch {

void init_frame(py::module_ &) {}

}  // namespace benchlaunch
