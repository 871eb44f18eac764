#pragma once

// The evaluation-event queue's name for a pending signal (runtime::PendingSignal): ring() is
// notify(). Kept until that queue names the signal itself.

#include "runtime/pending_signal.hpp"

namespace quennet::state {

class Doorbell : public runtime::PendingSignal {
 public:
  void ring() { notify(); }
};

}  // namespace quennet::state
