// The requests a task sends its unit and the answer it makes of theirs. Most commands go to
// the unit as they came (with the allocation length the unit's whole answer needs, cut to
// the initiator's afterwards); reads go in pieces; what the SCSI-2 unit does not know (the
// MMC and SPC-3 commands, a load) is answered from its own answers (mmc.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/machine.h"
#include "tools/serve/target.h"

namespace kova::serve {

class Job {
  public:
    virtual ~Job() = default;
    // The first call has `last` null; each later one the result of the request returned
    // before. Returns the next request for the unit, or nullopt once `answer` is final.
    virtual std::optional<platform::ScsiRequest> step(Target& target, Task& task,
                                                      platform::ScsiResult* last) = 0;

    Answer answer;
    // Virtual time the next request waits for (a tray closing, a disc spinning up).
    std::optional<platform::Nanos> wake_at;
    // Unit attentions this job meets are not reported to its own session: it caused them
    // (a load) and learns the outcome from its answer.
    bool caused_attention = false;
    // A unit attention pending for the session does not stop this command (INQUIRY, REQUEST
    // SENSE, GET CONFIGURATION, GET EVENT STATUS NOTIFICATION: SPC and MMC exempt them).
    bool passes_attention = false;
    // REQUEST SENSE reports the session's pending unit attention as its data.
    bool reports_attention = false;
};

// The job for a command on a unit that exists (a refusal is a job's answer too).
std::unique_ptr<Job> make_job(Target& target, const Task& task);

// The answer a failed request comes to (status, sense), or a target failure.
Answer answer_of_failure(const platform::ScsiResult& result);
bool good(const platform::ScsiResult& result);

}  // namespace kova::serve
