/*
 * Combines the run's Endings with the flow's RunEnd into one exit status. The checks run in order,
 * so an outside ending overrides even a successful outcome. A cancelled outcome is never printed
 * as an error.
 */
#include "exit_status.hpp"

#include "endings.hpp"
#include "output.hpp"

namespace vizizaru {

int decide_exit_status(const RunEnd& end, const Endings& endings, bool json) {
    if (auto status = endings.exit_status()) {
        if (endings.first() == Ending::failed_output)
            output::err("vizizaru: " + endings.failure_message());
        return *status;
    }
    if (end.status) return *end.status;
    if (end.outcome) return kExitSuccess;
    if (end.outcome.error().is(zarvo::Error::Kind::Cancelled)) return kExitInterrupted;
    output::report_error(end.outcome.error(), json);
    return kExitFailure;
}

}  // namespace vizizaru
