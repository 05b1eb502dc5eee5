#pragma once
// Where the serial component hands an exception that no caller can take: one that ended an event
// thread, one from a handler delivered through the notify object, one from the open at the end of
// loading. It goes to the process-wide ExceptionManager (platform/exception_manager.h).

#include <exception>

namespace tv::serial {

// Hands e to ExceptionManager on the caller's thread. When that leaves it to the caller (no crash
// reporter), e is rethrown later from an event handler on the GUI thread, so that the
// application's event dispatch sees it; without an application object it is written to standard
// error. Never throws.
void ReportException(std::exception_ptr e) noexcept;

} // namespace tv::serial
