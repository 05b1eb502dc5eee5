#include "app/window/error_sink.h"

namespace tv::app {

namespace {
ErrorSink& Sink()
{
    static ErrorSink sink;
    return sink;
}
} // namespace

void SetErrorSink(ErrorSink sink)
{
    Sink() = std::move(sink);
}

void ReportException(std::exception_ptr error)
{
    if (Sink())
        Sink()(error);
    else
        std::rethrow_exception(error);
}

} // namespace tv::app
