// benchlaunch's AWS resource functions.
#include "benchlaunch.hpp"

namespace benchlaunch {

void init_resources(py::module_ &) {}

}  // namespace benchlaunch
