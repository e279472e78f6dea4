// benchlaunch's deployment engine and main.
#include "benchlaunch.hpp"

namespace benchlaunch {

void init_engine(py::module_ &) {}

}  // namespace benchlaunch
