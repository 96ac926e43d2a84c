#include "engine/python/async_bridge.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>

namespace quorvel::py {

// Owned by the computation's completion handler, so it lives and dies inside the runtime;
// whoever may cancel it from Python only holds a weak reference, which can outlive the runtime.
struct CancelHandle {
  net::strand<net::any_io_executor> strand;
  std::shared_ptr<net::cancellation_signal> signal;
};

namespace {

using Strand = net::strand<net::any_io_executor>;

// The process-wide runtime. `g_runtime_mu` guards the pointer; once shut down at exit it is
// never rebuilt, and late cancellations are ignored.
std::mutex g_runtime_mu;
Runtime* g_runtime = nullptr;
bool g_runtime_stopped = false;

PyObject* shutdown_shared_runtime(PyObject*, PyObject*) {
  Runtime* runtime = nullptr;
  {
    std::lock_guard lock(g_runtime_mu);
    runtime = std::exchange(g_runtime, nullptr);
    g_runtime_stopped = true;
  }
  if (runtime != nullptr) {
    // Pending computations are destroyed with the runtime; their Python references are
    // released under the lock they take themselves.
    Py_BEGIN_ALLOW_THREADS delete runtime;
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef shutdown_def = {"_shutdown_shared_runtime", shutdown_shared_runtime, METH_NOARGS,
                            nullptr};

// The runtime, created on first use; nullptr with an exception set on failure. Called with
// the interpreter lock held; the C++ mutex is never held while calling into Python.
Runtime* shared_runtime() {
  static bool registered_at_exit = false;  // guarded by the interpreter lock
  if (!registered_at_exit) {
    Ref atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return nullptr;
    Ref fn(PyCFunction_New(&shutdown_def, nullptr));
    if (!fn) return nullptr;
    Ref registered(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    if (!registered) return nullptr;
    registered_at_exit = true;
  }
  std::string error;
  {
    std::lock_guard lock(g_runtime_mu);
    if (g_runtime != nullptr) return g_runtime;
    if (g_runtime_stopped) {
      error = "the quorvel runtime has been shut down";
    } else {
      try {
        g_runtime = new Runtime();
        return g_runtime;
      } catch (const std::exception& e) {
        error = std::string("Failed to build the async runtime: ") + e.what();
      }
    }
  }
  raise_runtime("", error);
  return nullptr;
}

// A strong reference that may be dropped from any thread.
class SharedRef {
 public:
  explicit SharedRef(PyObject* borrowed) : p_(borrowed) { Py_INCREF(p_); }
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  ~SharedRef() {
    if (!Py_IsInitialized()) return;  // too late to touch Python: leak rather than crash
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(p_);
    PyGILState_Release(gil);
  }
  PyObject* get() const { return p_; }

 private:
  PyObject* p_;
};

struct Pending {
  Pending(PyObject* loop, PyObject* future) : loop(loop), future(future) {}
  SharedRef loop;
  SharedRef future;
};

using WeakCancel = std::weak_ptr<CancelHandle>;

// Posts a terminal cancellation to the computation behind `weak`, if it and the runtime are
// still there.
void cancel_computation(const WeakCancel& weak) {
  std::lock_guard lock(g_runtime_mu);
  if (g_runtime == nullptr) return;
  if (auto handle = weak.lock()) {
    net::post(handle->strand,
              [signal = handle->signal] { signal->emit(net::cancellation_type::terminal); });
  }
}

// Runs on the loop's thread: completes the future unless it was cancelled.
PyObject* resolve(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  int ok = 0;
  PyObject* value = nullptr;
  PyObject* warnings = nullptr;
  if (!PyArg_ParseTuple(args, "OpOO", &future, &ok, &value, &warnings)) return nullptr;
  Ref done(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;  // cancelled: the value is dropped
  if (ok) {
    Py_ssize_t n = PyList_Size(warnings);
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref text(PyObject_Str(PyList_GetItem(warnings, i)));
      if (!text) return nullptr;
      const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), nullptr);
      if (utf8 == nullptr || PyErr_WarnEx(PyExc_RuntimeWarning, utf8, 1) < 0) {
        // Warnings turned into errors complete the future with that error.
        PyObject *type, *exc, *tb;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
        Ref t(type), e(exc), b(tb);
        return PyObject_CallMethod(future, "set_exception", "O", e.get());
      }
    }
    return PyObject_CallMethod(future, "set_result", "O", value);
  }
  return PyObject_CallMethod(future, "set_exception", "O", value);
}

PyMethodDef resolve_def = {"_resolve", resolve, METH_VARARGS, nullptr};

// Delivers the outcome from a runtime thread.
void deliver(const std::shared_ptr<Pending>& pending, std::exception_ptr error,
             Result<AsyncOutcome> result) {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    Ref value;
    Ref warnings(PyList_New(0));
    bool ok = false;
    if (error) {
      value =
          Ref(PyObject_CallFunction(PyExc_RuntimeError, "N", to_str(describe_exception(error))));
    } else if (!result) {
      value = Ref(PyObject_CallFunction(PyExc_RuntimeError, "N", to_str(result.error().message)));
    } else {
      ok = true;
      value = Ref(outputs_to_dict(result->outputs));
      for (const auto& w : result->warnings) {
        Ref text(to_str(w));
        if (warnings && text) PyList_Append(warnings.get(), text.get());
      }
    }
    Ref resolver(PyCFunction_New(&resolve_def, nullptr));
    if (!value || !warnings) {
      // Building the result failed (e.g. MemoryError): deliver that error instead, so the
      // future never stays pending.
      PyObject *type, *exc, *tb;
      PyErr_Fetch(&type, &exc, &tb);
      PyErr_NormalizeException(&type, &exc, &tb);
      Ref t(type), b(tb);
      value = Ref(exc);
      warnings = Ref(PyList_New(0));
      ok = false;
    }
    if (value && warnings && resolver) {
      Ref scheduled(PyObject_CallMethod(pending->loop.get(), "call_soon_threadsafe", "OOOOO",
                                        resolver.get(), pending->future.get(),
                                        ok ? Py_True : Py_False, value.get(), warnings.get()));
    }
    // A closed loop refuses the call; nobody can receive the result any more.
    if (PyErr_Occurred()) PyErr_Clear();
  }
  PyGILState_Release(gil);
}

// The future's done-callback: a cancelled future cancels the computation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  Ref cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    auto* weak = static_cast<WeakCancel*>(PyCapsule_GetPointer(capsule, "quorvel.cancel"));
    if (weak == nullptr) return nullptr;
    cancel_computation(*weak);
  }
  Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_on_future_done", on_future_done, METH_O, nullptr};

void delete_cancel_handle(PyObject* capsule) {
  delete static_cast<WeakCancel*>(PyCapsule_GetPointer(capsule, "quorvel.cancel"));
}

}  // namespace

PyObject* start_async(AsyncComputation computation) {
  Ref asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref loop(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  Ref future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  Runtime* runtime = shared_runtime();
  if (runtime == nullptr) return nullptr;

  auto handle = std::make_shared<CancelHandle>(CancelHandle{
      net::make_strand(runtime->executor()), std::make_shared<net::cancellation_signal>()});
  auto* weak = new WeakCancel(handle);
  Ref capsule(PyCapsule_New(weak, "quorvel.cancel", delete_cancel_handle));
  if (!capsule) {
    delete weak;
    return nullptr;
  }
  Ref on_done(PyCFunction_New(&on_done_def, capsule.get()));
  if (!on_done) return nullptr;
  Ref added(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return nullptr;

  auto pending = std::make_shared<Pending>(loop.get(), future.get());
  // The computation runs on a strand so that cancellation, emitted from another thread,
  // is serialised with it.
  auto strand = handle->strand;
  auto slot = handle->signal->slot();
  net::co_spawn(strand, std::move(computation),
                net::bind_cancellation_slot(
                    slot, [pending, handle](std::exception_ptr error, Result<AsyncOutcome> result) {
                      deliver(pending, error, std::move(result));
                    }));
  return future.release();
}

void Detached::cancel() const { cancel_computation(handle_); }

std::optional<Detached> start_detached(net::awaitable<void> work) {
  Runtime* runtime = shared_runtime();
  if (runtime == nullptr) return std::nullopt;
  auto handle = std::make_shared<CancelHandle>(CancelHandle{
      net::make_strand(runtime->executor()), std::make_shared<net::cancellation_signal>()});
  Detached detached{WeakCancel(handle)};
  auto strand = handle->strand;
  auto slot = handle->signal->slot();
  net::co_spawn(strand, std::move(work),
                net::bind_cancellation_slot(slot, [handle](std::exception_ptr) {}));
  return detached;
}

}  // namespace quorvel::py
