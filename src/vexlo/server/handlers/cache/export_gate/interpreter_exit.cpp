#include "interpreter_exit.hpp"

#include <pybind11/pybind11.h>

#include <unistd.h>

namespace py = pybind11;

namespace vexlo::export_gate {

using namespace pybind11::literals;

void before_threads_are_joined(std::function<void()> callback) {
  const py::module_ threading = py::module_::import("threading");
  const pid_t owner = ::getpid();
  auto in_owner = [callback = std::move(callback), owner] {
    if (::getpid() == owner)
      callback();
  };
  if (py::hasattr(threading, "_register_atexit")) {
    threading.attr("_register_atexit")(py::cpp_function(in_owner));
    return;
  }
  // CPython 3.8: its thread shutdown marks the main thread ended before it
  // joins the others, which wakes this watcher. Not a daemon, so that the
  // interpreter waits for what the callback does.
  const py::object main_thread = threading.attr("main_thread")();
  if (!py::bool_(main_thread.attr("is_alive")()))
    return;  // the thread shutdown has begun: too late to watch for it
  auto watch = [main_thread, in_owner] {
    try {
      main_thread.attr("join")();
    } catch (py::error_already_set&) {
      return;  // nothing to wait for; the interpreter's exit is not ours to run
    }
    in_owner();
  };
  threading
      .attr("Thread")("target"_a = py::cpp_function(watch), "name"_a = "vexlo-exit-watcher",
                      "daemon"_a = false)
      .attr("start")();
}

}  // namespace vexlo::export_gate
