#pragma once
// The exchange's lasting failures, as the window reports them after it has acted on them.

#include "platform/exception.h"

namespace tv::app {

// The reader's port failed while open (the device hung up or went away): the window has closed
// the port as "Close Port" does.
class ELinkLost : public tv::Exception {
public:
    using Exception::Exception;
};

} // namespace tv::app
