// A run interrupted (SIGINT, SIGTERM) while record threads work.
//
// Python's own Ctrl-C raises KeyboardInterrupt in the main thread wherever it
// stands.  Inside Thread.join() that does harm: CPython 3.12 then releases the
// lock of the thread being joined although that thread still runs, and marks
// the thread stopped (python/cpython#90882).  The interpreter's shutdown no
// longer waits for it; when the thread takes the GIL back after finalization
// has begun, the interpreter ends it with pthread_exit, whose forced unwind
// runs the destructors of our C++ frames (py::object releases) without the
// GIL, and the process crashes.
//
// So while record threads run, SIGINT and SIGTERM are only noted.  Every AWS
// client given to watch() then refuses its next request with
// KeyboardInterrupt: each thread stops at its next step instead of starting
// new AWS work, the main thread joins them all, and only then does the
// interruption go on.
#include "benchlaunch.hpp"

#include <atomic>
#include <csignal>
#include <exception>

namespace benchlaunch {
namespace interrupt {

using namespace pybind11::literals;

namespace {

const char *kHookId = "ulvena-testlibs-interrupted";

// The signal noted while a Deferral lives; 0 for none.
std::atomic<int> g_signal{0};
// Deferrals alive (they live on the main thread only).
int g_depth = 0;
// The outermost Deferral is a benchlaunch run's own: a second signal ends the
// process at once.
bool g_program = false;
// Set while the calling thread cleans up after a failure.
thread_local bool t_cleanup = false;

const int kSignals[] = {SIGINT, SIGTERM};
// Tries of one handler's restore: each failed one has handled a signal.
const int kRestoreAttempts = 3;

py::object signal_module() { return py::module_::import("signal"); }

bool on_main_thread() {
    py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void flush_streams() {
    py::object sys = py::module_::import("sys");
    for (const char *name : {"stdout", "stderr"}) {
        pyglue::try_except(
            [&]() -> py::object {
                py::object stream = sys.attr(name);
                if (!stream.is_none()) stream.attr("flush")();
                return py::none();
            },
            [](py::object) { return py::none(); });
    }
}

// A second signal: the user does not want to wait for the record threads.
// os._exit ends the process without finalizing the interpreter, so no thread
// is unwound.
void end_at_once(int signum) {
    log_interrupted(signum);
    flush_streams();
    py::module_::import("os").attr("_exit")(128 + signum);
}

void note(int signum, py::object /*frame*/) {
    int none = 0;
    if (g_signal.compare_exchange_strong(none, signum)) return;
    if (g_program) end_at_once(signum);
}

// A noted signal goes on to the handler that was in place before (by default
// SIGINT raises KeyboardInterrupt and SIGTERM ends the process).  When an
// error is on its way out already, that error goes on and one the handler
// raises is dropped.
void hand_back(int signum, const std::exception_ptr &failed) {
    if (signum == 0) return;
    if (!failed) {
        signal_module().attr("raise_signal")(signum);
        return;
    }
    try {
        signal_module().attr("raise_signal")(signum);
    } catch (py::error_already_set &) {
    }
}

// before-call hook of the watched clients.
void refuse_after_signal(py::kwargs) {
    if (g_signal.load() != 0 && !t_cleanup) pyglue::raise(PyExc_KeyboardInterrupt);
}

}  // namespace

int received() { return g_signal.load(); }

void check() {
    if (received() != 0) pyglue::raise(PyExc_KeyboardInterrupt);
}

void watch(py::handle client) {
    if (!pyglue::has_attr_any(client, "meta")) return;
    py::object meta = client.attr("meta");
    if (!pyglue::has_attr_any(meta, "events")) return;
    // One hook per client however often it is watched.
    meta.attr("events").attr("register")("before-call", py::cpp_function(&refuse_after_signal),
                                         "unique_id"_a = kHookId);
}

// Revert finds each resource only where the deploy's options put it (the
// Elastic IPs with --eip, the IAM role with --ec2_role default, ...): a
// revert without them leaves those behind.
void log_interrupted(int signum) {
    py::object name = signal_module().attr("Signals")(signum).attr("name");
    package_logger().attr("error")(
        pyglue::format("  **Error** Run interrupted by {} - benchlaunch --revert with the deploy's options "
                       "(--eip, --ec2_role, --s3_bucket ...) removes what was created so far",
                       name));
}

Cleanup::Cleanup() : previous_(t_cleanup) { t_cleanup = true; }
Cleanup::~Cleanup() { t_cleanup = previous_; }

Deferral::Deferral(bool program) {
    // Handlers can only be set on the main thread; a join elsewhere cannot be
    // interrupted by a signal anyway.
    if (!on_main_thread()) return;
    if (g_depth == 0) {
        py::object signal = signal_module();
        py::cpp_function handler(&note, py::name("note_signal"));
        // signal.signal() runs a pending signal through the handler it
        // replaces, so one arriving between two installs is noted by the
        // first: the note is cleared before, never after.
        g_signal = 0;
        try {
            for (int signum : kSignals) {
                py::object previous = signal.attr("getsignal")(signum);
                // An ignored signal stays ignored (a run started in the
                // background), and one handled outside Python is left alone.
                if (previous.is_none() || previous.is(signal.attr("SIG_IGN"))) continue;
                signal.attr("signal")(signum, handler);
                previous_.append(py::make_tuple(signum, previous));
            }
        } catch (...) {
            std::exception_ptr failed = std::current_exception();
            restore();
            // The exception goes on, after a signal noted meanwhile has gone
            // to the caller's handler; a note left behind would make every
            // watched client refuse its requests from now on.
            hand_back(g_signal.exchange(0), failed);
            throw;
        }
        outermost_ = true;
        g_program = program;
    }
    ++g_depth;
    active_ = true;
}

std::exception_ptr Deferral::restore() {
    py::list saved = previous_;
    previous_ = py::list();
    std::exception_ptr failed;
    for (py::handle pair : saved) {
        // signal.signal() first runs a pending signal through the handler in
        // place, and sets nothing when that handler raises: a second SIGINT
        // meeting the caller's own handler, put back a moment before.  That
        // restore is tried again, the pending signal being handled by then,
        // and the others are made all the same: a noting handler left on
        // SIGTERM would keep that signal from ever ending the process.
        for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
            try {
                signal_module().attr("signal")(pair[py::int_(0)], pair[py::int_(1)]);
                break;
            } catch (...) {
                if (!failed) failed = std::current_exception();
            }
        }
    }
    return failed;
}

int Deferral::end(std::exception_ptr &failed) {
    active_ = false;
    --g_depth;
    if (!outermost_) return received();
    g_program = false;
    // A signal handled while the handlers are put back (signal.signal() runs
    // a pending one through the handler it replaces) is noted; it is taken
    // only once every handler is back, so no note outlives the deferral.
    failed = restore();
    return g_signal.exchange(0);
}

void Deferral::close() {
    if (!active_) return;
    std::exception_ptr failed;
    int signum = end(failed);
    // Outermost: the caller's own handler decides what the signal does, also
    // when putting the handlers back raised; that error then goes on.
    if (outermost_) hand_back(signum, failed);
    if (failed) std::rethrow_exception(failed);
    // The record threads were stopped early; what they worked for is not done.
    if (signum != 0) pyglue::raise(PyExc_KeyboardInterrupt);
}

Deferral::~Deferral() {
    if (!active_) return;
    std::exception_ptr failed;
    try {
        end(failed);
    } catch (...) {
        // Leaving with an exception already: it goes on, in place of a
        // signal noted meanwhile.
    }
}

}  // namespace interrupt
}  // namespace benchlaunch
