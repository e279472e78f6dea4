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

py::list dealt_instances(py::object ec2_client, py::handle records) {
    // (gateway subnet, [record index, ...], [private subnet, ...]) in the
    // order the subnets first appear; found by ==, as the records compare.
    py::list subnets, result;
    Py_ssize_t index = 0;
    for (py::handle record : records) {
        result.append(py::none());
        Py_ssize_t at = index++;
        if (!names_private_subnet(record)) continue;
        py::object gw_subnet = record.attr("get")("gw_subnet_id");
        // one that is no subnet id is left to the record's own thread
        if (!py::isinstance<py::str>(gw_subnet)) continue;
        py::object group = py::none();
        for (py::handle g : subnets)
            if (pyglue::compare(g[py::int_(0)], gw_subnet, Py_EQ)) group = py::reinterpret_borrow<py::object>(g);
        if (group.is_none()) {
            group = py::make_tuple(gw_subnet, py::list(), py::list());
            subnets.append(group);
        }
        group[py::int_(1)].attr("append")(at);
        group[py::int_(2)].attr("append")(record["private_subnet_id"]);
    }
    for (py::handle group : subnets) {
        py::list at = group[py::int_(1)];
        if (py::len(at) < 2) continue;
        py::list dealt = mod("getSharedSubnetEc2s")(ec2_client, group[py::int_(0)], group[py::int_(2)]);
        for (size_t k = 0; k < py::len(at); ++k) result[at[k].cast<size_t>()] = dealt[k];
    }
    return result;
}

std::optional<py::tuple> dealt_instance(py::handle dealt, py::handle subnet_id, py::handle private_subnet_id) {
    py::object logger = package_logger();
    size_t n = py::len(dealt);
    if (n == 1) return py::tuple(dealt[py::int_(0)]);
    if (n == 0) {
        logger.attr("info")(
            format("  No ec2 with tag Name:ulvena-test-ec2 found in {} for {}", subnet_id, private_subnet_id));
        return py::make_tuple(py::none(), py::none(), py::none());
    }
    py::list names;
    for (py::handle triple : dealt) names.append(triple[py::int_(0)]);
    logger.attr("error")(format("  **Error** More than one ec2 with tag Name:ulvena-test-ec2 found in {} for {}: {}",
                                subnet_id, private_subnet_id, py::str(", ").attr("join")(names)));
    return std::nullopt;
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

namespace {

// How long the main thread waits in one go for a record thread to end.
const double kJoinWakeSeconds = 0.1;

// A signal's Python handler (the Deferral's noting one) runs only once the
// main thread runs Python code again.  A plain join() sleeps in a lock
// acquire that the signal wakes only when its C-level handler runs on the
// main thread during that sleep.  One that lands a moment before it, while
// the main thread hands the GIL over on its way into the wait (likely when
// the thread taking the GIL is the one that sends the signal), or one the
// kernel gives to another thread, is only flagged: its handler would run when
// the joined thread ends, and the record threads would go on with their AWS
// work, for minutes, as if no signal had come.  Waking every tenth of a
// second runs such a handler in time.
void join_thread(py::handle thread) {
    do {
        thread.attr("join")(kJoinWakeSeconds);
    } while (thread.attr("is_alive")().cast<bool>());
}

}  // namespace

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
        for (py::handle t : started) join_thread(t);
        throw;
    }
    for (py::handle t : started) join_thread(t);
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
