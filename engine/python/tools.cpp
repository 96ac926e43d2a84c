/*
 * Python entry points that run a cluster peer, print an inspection notice for a run id, and return
 * a built-in client id constant. peer builds its own Runtime and runs the node with the
 * interpreter lock released, retaking it only inside the poll callback to let Python handle
 * signals. A signal that raises tells the node to stop through a shared Notify; KeyboardInterrupt
 * is swallowed, and the first other exception is kept and re-raised once the lock is back.
 */
#include <cstdio>

#include "engine/base/runtime.hpp"
#include "engine/cluster/node.hpp"
#include "engine/python/functions.hpp"

namespace quorvel::py {

PyObject* peer(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"listen", "join", nullptr};
  PyObject* listen_obj = nullptr;
  PyObject* join_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:peer", const_cast<char**>(kwlist),
                                   &listen_obj, &join_obj)) {
    return nullptr;
  }
  auto listen = optional_text_arg(listen_obj, "listen");
  if (!listen) return nullptr;
  auto join = optional_text_arg(join_obj, "join");
  if (!join) return nullptr;
  // A missing "listen" falls back to a fixed default, while a missing "join" stays an empty
  // optional.
  std::string listen_addr = listen->value_or("0.0.0.0:7000");

  // Ctrl-C arrives through Python's own SIGINT handler: the waiting thread polls for it and
  // tells the node, which prints its shutting-down line and returns. The KeyboardInterrupt is
  // consumed; any other exception raised by a signal handler propagates.
  auto interrupt = std::make_shared<Notify>();
  // Keeps only the first non-KeyboardInterrupt exception from a signal handler; later ones are
  // cleared so a single one is re-raised.
  PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;
  std::string build_error;
  // Becomes true only once the Runtime constructor has returned, so a failure while building it is
  // reported as a RuntimeError with the caught message.
  bool built = false;
  PyThreadState* state = PyEval_SaveThread();
  try {
    Runtime runtime;
    built = true;
    runtime.block_on(
        [](std::string listen, std::optional<std::string> join,
           std::shared_ptr<Notify> n) -> net::awaitable<Result<int>> {
          co_await run_peer(std::move(listen), std::move(join), std::move(n));
          co_return 0;
        }(listen_addr, *join, interrupt),
        [&] {
          PyEval_RestoreThread(state);
          if (PyErr_CheckSignals() != 0) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
              PyErr_Clear();
            } else if (exc_type == nullptr) {
              PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
            } else {
              PyErr_Clear();
            }
            interrupt->notify();
          }
          // PyEval_SaveThread returns a fresh state each time, and state must hold the latest one
          // for the next restore.
          state = PyEval_SaveThread();
          return false;
        });
  } catch (const std::exception& e) {
    build_error = e.what();
  }
  // Retaken on every path, including after a caught exception, before any Python error call below.
  PyEval_RestoreThread(state);
  if (!built) {
    PyErr_SetString(PyExc_RuntimeError, build_error.c_str());
    return nullptr;
  }
  if (exc_type != nullptr) {
    PyErr_Restore(exc_type, exc_value, exc_tb);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* inspect(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"run_id", nullptr};
  PyObject* run_id_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:inspect", const_cast<char**>(kwlist),
                                   &run_id_obj)) {
    return nullptr;
  }
  auto run_id = text_arg(run_id_obj, "run_id");
  if (!run_id) return nullptr;
  // Straight to the process's standard output, not through sys.stdout.
  std::string text = "Inspect run: " + *run_id +
                     "\n(Unix socket inspection not yet wired \xE2\x80\x94 use --inspect-socket "
                     "flag with quorvel run)\n";
  // Flushed right away so the text appears before anything Python writes afterwards.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  Py_RETURN_NONE;
}

PyObject* github_client_id(PyObject*, PyObject*) { return to_str(QUORVEL_GITHUB_CLIENT_ID); }

}  // namespace quorvel::py
