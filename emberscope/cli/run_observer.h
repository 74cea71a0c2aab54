// How the run hears from its requests to the server: their progress goes to
// the status line, and a stop signal cancels them, ending the run through
// the fatal entry "stopped by signal".
#pragma once

#include "clickhouse/connection.h"

namespace ember {

class RunObserver final : public RequestObserver {
  public:
    void serverProgress(uint64_t rows, uint64_t bytes, uint64_t totalRows) override;
    void serverProgressLost() override;
    void received(size_t bytes) override;
    void waiting() override;
    void beforeDiagnostic() override;
    bool cancelRequested() override;
    void cancelled() override;
};

}  // namespace ember
