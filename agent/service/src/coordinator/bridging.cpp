/*
 * Marks the current thread as a blocking worker while a scope lives; each scope restores the outer
 * value, so scopes nest.
 */
#include "coordinator/bridging.hpp"

namespace orbivel_agent::coordinator {

namespace {

thread_local bool blocking_worker = false;

}  // namespace

BlockingWorkerScope::BlockingWorkerScope() : outer_(blocking_worker) {
  blocking_worker = true;
}

BlockingWorkerScope::~BlockingWorkerScope() {
  blocking_worker = outer_;
}

bool BlockingWorkerScope::active() {
  return blocking_worker;
}

}  // namespace orbivel_agent::coordinator
