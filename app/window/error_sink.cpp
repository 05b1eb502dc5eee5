/*
 * Hands an exception that escaped a window handler to the crash handling's event-exception entry
 * point.
 */
#include "app/window/error_sink.h"

#include "crash/handling/fault_application.h"

namespace tv::app {

void ReportException(std::exception_ptr error)
{
    tv::crash::HandleEventException(std::move(error));
}

} // namespace tv::app
