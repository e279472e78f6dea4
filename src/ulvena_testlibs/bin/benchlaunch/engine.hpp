// Shared declarations of the deployment engine's source files (engine*.cpp):
// main and its helpers, the threaded deploy and teardown, and the test
// results kept in S3.
#pragma once

#include "benchlaunch.hpp"

#include <optional>

namespace benchlaunch {
namespace engine {

using namespace pybind11::literals;
using pyglue::format;
using pyglue::truthy;

// `a == text`
inline bool equals(py::handle a, const char *text) { return pyglue::compare(a, py::str(text), Py_EQ); }

// [id], the one-element list the EC2 calls take for one instance.
inline py::list ids(py::handle id) {
    py::list l;
    l.append(id);
    return l;
}

// sys.exit(status) through the module's sys that stops also when a
// replacement returns.
[[noreturn]] inline void exit_always(int status) { pyglue::exit_always(mod("sys"), py::int_(status)); }

using pyglue::with_file;

// An exception a step could not handle: an ERROR line with its text (so the
// run's exit status shows it) and its traceback on the error stream.  None.
py::object report_error(py::object exc);

// Three things go by "test config": the file (the --test_config and
// --output_test_config paths), the list of records it holds, and one record
// (the test_config keyword of createEc2, deduceTag and lookupInf2PrivateIp,
// which callers may pass by name).  Here the list is `records` and one is a
// `record`.  A deploy gives each record thread its own record, which the
// thread fills in place (createEc2 sets "ec2_ip", lookupInf2PrivateIp
// "ec2_2nd_private_ip"); the list is written out only after every thread is
// joined, so no thread's record is read while it is being filled.

// The test-config file named by `path`, parsed as JSON: the list of records.
py::object read_test_config(py::handle path);

// True when `records` is a non-empty list whose first record holds a
// "gw_subnet_id"; otherwise logs an ERROR line naming `path`.
bool has_first_record(py::handle records, py::handle path);

// Whether a record names a private subnet: only such records get a test
// instance (a missing or null private_subnet_id counts as none).
bool names_private_subnet(py::handle record);

// A record that shares its gateway subnet with another record naming a
// private subnet cannot find its test instance by that subnet alone (getEc2
// finds several there).  For each record, in order: the instances that
// getSharedSubnetEc2s deals it (one look-up per shared subnet, made before
// any record thread starts), or None when the subnet is its own.
py::list dealt_instances(py::object ec2_client, py::handle records);

// The record's instance, as getEc2 would give it, among those dealt to it
// (`dealt`, from dealt_instances): its one instance, or (None, None, None)
// with a line like getEc2's when it has none; no value, after an ERROR line
// naming them, when it cannot tell which of several is its own.
std::optional<py::tuple> dealt_instance(py::handle dealt, py::handle subnet_id, py::handle private_subnet_id);

// A thread that runs the module function `target` (looked up now) with
// `kwargs` for one record.  An exception that leaves the function is logged at
// ERROR with its traceback, so the run's exit status shows the failure; a
// stop requested with sys.exit, and the stop after a signal, end the thread
// quietly.
py::object record_thread(const char *target, py::dict kwargs);

// Start every thread in order, then join every thread in the same order.  A
// SIGINT or SIGTERM meanwhile stops the threads at their next AWS request
// (clients given to interrupt::watch) and, once all are joined, raises
// KeyboardInterrupt.
void start_and_join(py::list threads);

// The engine's functions, bound by init_engine in this order.
void bind_main(py::module_ &m);
void bind_workflow(py::module_ &m);
void bind_deploy(py::module_ &m);
void bind_teardown(py::module_ &m);
void bind_results(py::module_ &m);

}  // namespace engine
}  // namespace benchlaunch
