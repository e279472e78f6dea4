// benchlaunch's deployment engine and main: the pieces the engine's files
// share, and the binding of its functions.
#include "engine.hpp"

namespace benchlaunch {
namespace engine {

py::object report_error(py::object exc) {
    package_logger().attr("error")(format("  **Error** {}", exc));
    mod("traceback").attr("print_exception")(exc);
    return py::none();
}

py::object read_test_config(py::handle path) {
    return with_file(pyglue::builtin("open")(path, "r"), [](py::object f) { return mod("json").attr("load")(f); });
}

bool has_first_record(py::handle records, py::handle path) {
    if (py::isinstance<py::list>(records) && py::len(records) > 0) {
        py::object first = py::reinterpret_borrow<py::list>(records)[0];
        if (py::isinstance<py::dict>(first) && first.contains("gw_subnet_id")) return true;
    }
    package_logger().attr("error")(format("  **Error** no record with gw_subnet_id in test config {}", path));
    return false;
}

bool names_private_subnet(py::handle record) {
    py::object subnet = record.attr("get")("private_subnet_id");
    return !subnet.is_none() && py::len(subnet) != 0;
}

py::object record_thread(const char *target, py::dict kwargs) {
    py::object fn = mod(target);
    py::cpp_function run(
        [fn](py::kwargs kw) {
            try {
                pyglue::try_except([&]() { return fn(**kw); }, report_error);
            } catch (py::error_already_set &e) {
                // Stopped at its next step after a signal: the main thread
                // reports how the run ended.
                if (e.matches(PyExc_KeyboardInterrupt) && interrupt::received() != 0) return;
                throw;
            }
        },
        py::name(target));
    return mod("Thread")("target"_a = run, "kwargs"_a = kwargs);
}

void start_and_join(py::list threads) {
    // No signal may interrupt a join (see interrupt.cpp): every thread started
    // is joined, whatever happens meanwhile, before this call returns.
    interrupt::Deferral deferral;
    py::list started;
    try {
        for (py::handle t : threads) {
            t.attr("start")();
            started.append(t);
        }
    } catch (...) {
        for (py::handle t : started) t.attr("join")();
        throw;
    }
    for (py::handle t : started) t.attr("join")();
    deferral.close();
}

}  // namespace engine

void init_engine(py::module_ &m) {
    engine::bind_main(m);
    engine::bind_workflow(m);
    engine::bind_deploy(m);
    engine::bind_teardown(m);
    engine::bind_results(m);
}

}  // namespace benchlaunch
