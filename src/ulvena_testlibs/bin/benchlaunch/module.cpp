// The benchlaunch module frame.
#include "benchlaunch.hpp"

PYBIND11_MODULE(benchlaunch, m) {
    pybind11::options options;
    // The resource functions' docstrings carry their own signature line; a generated one would
    // precede it.
    options.disable_function_signatures();
    benchlaunch::init_frame(m);
    benchlaunch::init_resources(m);
    benchlaunch::init_engine(m);
}
