// Before anything is woken: whether a bootloader already listens at
// address 8, and which backplane it may be. Every backplane's bootloader on
// the bus answers there, so a second one woken while one waits would hear
// every packet with it and both flashes would go wrong, past what software
// can mend. Two identical chips answer the same bytes, so the bus cannot
// tell one waiting bootloader from two: the program never makes a second,
// and names the waiting one from the backplanes the resume list knows. A
// listed backplane whose application answers is not waiting (its entry is
// stale); one that is silent everywhere keeps its entry until it answers or
// an operator forgets it.
#include "flasher.h"

#include "halvet.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

// The listed backplanes of this bus, sorted by what their applications say.
struct Listed {
    int32_t Count;
    uint8_t Addresses[RESUME_MAX_BACKPLANES];
};

struct Census {
    Listed silent;
    Listed stale;
    bool requestedListed;
    bool requestedSilent;
    bool failed; // a bus failure at an application's address; errno set
};

void Add(Listed *listed, uint8_t address) {
    if (listed->Count < RESUME_MAX_BACKPLANES)
        listed->Addresses[listed->Count++] = address;
}

bool Has(const Listed &listed, uint8_t address) {
    for (int32_t i = 0; i < listed.Count; ++i) {
        if (listed.Addresses[i] == address)
            return true;
    }
    return false;
}

// Asks each listed backplane of this bus, the requested one too when
// askRequested, whether its application answers.
void TakeCensus(uint8_t requested, bool askRequested, Census *census) {
    memset(census, 0, sizeof *census);
    ResumeList list;
    ReadResumeList(&list);
    for (int32_t i = 0; i < list.Count && !census->failed; ++i) {
        const WaitingBackplane &entry = list.Backplanes[i];
        if (strncmp(entry.Bus, BusName, BUS_NAME_SIZE) != 0)
            continue;
        bool isRequested = entry.Address == requested;
        census->requestedListed = census->requestedListed || isRequested;
        if (isRequested && !askRequested)
            continue;
        int32_t answer = ApplicationAnswers(entry.Address);
        if (answer == APP_BUS_FAILURE)
            census->failed = true;
        else if (answer == APP_ANSWERS)
            Add(&census->stale, entry.Address);
        else
            Add(&census->silent, entry.Address);
    }
    if (!census->failed && askRequested && !census->requestedListed) {
        int32_t answer = ApplicationAnswers(requested);
        census->failed = answer == APP_BUS_FAILURE;
        if (answer == APP_SILENT)
            Add(&census->silent, requested);
    }
    census->requestedSilent = Has(census->silent, requested);
}

// An answering application is proof: its entry goes. Nothing depends on it
// going now; a list that cannot be written keeps it for a later run.
void DropStale(const Census &census) {
    if (census.stale.Count > 0)
        ForgetBackplanes(BusName, census.stale.Addresses, census.stale.Count);
}

// No 7-bit address an application can have: Names leaves nothing out.
constexpr uint8_t NO_ADDRESS = 0xFF;

// How many of the listed backplanes are not leaveOut.
int32_t Others(const Listed &listed, uint8_t leaveOut) {
    int32_t count = 0;
    for (int32_t i = 0; i < listed.Count; ++i)
        count += listed.Addresses[i] != leaveOut ? 1 : 0;
    return count;
}

// "a0", or "a0, a2 and a4" (joined by "and"), or "tolvane --forget a0 or
// tolvane --forget a2" (commands, joined by "or"): 8-bit addresses as
// tolvane's argument takes them. A command is what follows "tolvane " and
// the bus option ("--forget ", or "" for the update itself), so that it
// names the bus when it is not the default one. The text goes into text,
// so each message has buffers of its own for the lists it names.
const char *Join(const Listed &listed, uint8_t leaveOut, const char *command, char *text,
                 size_t size) {
    size_t length = 0;
    int32_t shown = 0, total = Others(listed, leaveOut);
    text[0] = '\0';
    for (int32_t i = 0; i < listed.Count; ++i) {
        if (listed.Addresses[i] == leaveOut)
            continue;
        const char *separator = shown == 0             ? ""
                                : command != nullptr   ? " or "
                                : (shown + 1 == total) ? " and "
                                                       : ", ";
        int wrote =
            command != nullptr
                ? snprintf(text + length, size - length, "%stolvane %s%s%02x", separator,
                           BusOption(BusName), command, AddressAsWritten(listed.Addresses[i]))
                : snprintf(text + length, size - length, "%s%02x", separator,
                           AddressAsWritten(listed.Addresses[i]));
        if (wrote > 0)
            length += static_cast<size_t>(wrote) < size - length ? static_cast<size_t>(wrote) : 0;
        ++shown;
    }
    return text;
}

// Room for " or tolvane --bus /dev/i2c255 --recover a0" per backplane.
constexpr size_t JOINED_SIZE = RESUME_MAX_BACKPLANES * 48 + 8;

// A list of backplanes for a message, on the stack of whoever prints it.
struct Joined {
    char Text[JOINED_SIZE];
};

const char *Names(const Listed &listed, uint8_t leaveOut, Joined *joined) {
    return Join(listed, leaveOut, nullptr, joined->Text, sizeof joined->Text);
}

const char *Commands(const Listed &listed, uint8_t leaveOut, const char *command, Joined *joined) {
    return Join(listed, leaveOut, command, joined->Text, sizeof joined->Text);
}

// The first command a refusal names, for machines; command as Join takes it.
void Advise(BusCheck *check, const char *command, uint8_t address) {
    snprintf(check->Next, sizeof check->Next, "tolvane %s%s%02x", BusOption(BusName), command,
             AddressAsWritten(address));
}

void NameWaiting(BusCheck *check, const Listed &listed, uint8_t leaveOut) {
    for (int32_t i = 0; i < listed.Count; ++i) {
        if (listed.Addresses[i] != leaveOut)
            check->Waiting[check->WaitingCount++] = listed.Addresses[i];
    }
}

// The first of the listed backplanes that is not leaveOut.
uint8_t FirstOf(const Listed &listed, uint8_t leaveOut) {
    for (int32_t i = 0; i < listed.Count; ++i) {
        if (listed.Addresses[i] != leaveOut)
            return listed.Addresses[i];
    }
    return NO_ADDRESS;
}

int32_t RefuseBusFailure(BusCheck *check, const char *step, int32_t result, int error) {
    if (result == HALVET_BUS_UNUSABLE)
        Refuse(&check->Refused, REFUSAL_BUS_FAILURE, nullptr,
               "cannot ask %s whether a bootloader waits: the bus is unusable "
               "(health monitoring is suspended); not starting",
               BusName);
    else
        Refuse(&check->Refused, REFUSAL_BUS_FAILURE, nullptr,
               "cannot ask %s whether a bootloader waits: the %s failed with %d "
               "(%s); not starting",
               BusName, step, static_cast<int>(result), strerror(error));
    return BUS_CHECK_REFUSED;
}

// Another backplane, listed and silent, may be starting its bootloader or
// waiting in it: waking this one could make two.
int32_t RefuseOthersSilent(BusCheck *check, const Census &census, uint8_t requested,
                           bool bootloaderHeard) {
    unsigned argument = AddressAsWritten(requested);
    // Both listed and silent while one bootloader answers: either may be
    // the one. An unlisted requested backplane is no known candidate.
    bool requestedToo = bootloaderHeard && census.requestedSilent && census.requestedListed;
    uint8_t leaveOut = requestedToo ? NO_ADDRESS : requested;
    Joined namesText, updatesText, forgetsText;
    const char *names = Names(census.silent, leaveOut, &namesText);
    bool one = !requestedToo && Others(census.silent, requested) == 1;
    NameWaiting(check, census.silent, leaveOut);
    if (bootloaderHeard && one) {
        Refuse(&check->Refused, REFUSAL_OTHER_WAITING, nullptr,
               "backplane %s on %s waits in its bootloader from an unfinished update; "
               "not waking %02x, since two bootloaders at once corrupt both: run tolvane %s%s "
               "to finish it first",
               names, BusName, argument, BusOption(BusName), names);
        Advise(check, "", FirstOf(census.silent, leaveOut));
    } else if (bootloaderHeard) {
        // No command alone goes on: only the operator can tell them apart.
        Refuse(&check->Refused, REFUSAL_OTHER_WAITING, nullptr,
               "a bootloader waits on %s, and backplanes %s are listed and do not "
               "answer: the bus cannot tell which of them waits, or whether several do; not "
               "waking %02x (power off all but one of them, then run %s for the one left)",
               BusName, names, argument, Commands(census.silent, leaveOut, "", &updatesText));
    } else {
        Refuse(&check->Refused, REFUSAL_OTHER_WAITING, nullptr,
               "backplane%s %s on %s %s listed as waiting in %s bootloader but %s "
               "nowhere (powered off, restarting, or still starting its bootloader); not waking "
               "%02x, since two bootloaders at once corrupt both: run %s once it answers, or "
               "%s for a backplane that is gone",
               one ? "" : "s", names, BusName, one ? "is" : "are", one ? "its" : "their",
               one ? "answers" : "answer", argument,
               Commands(census.silent, leaveOut, "", &updatesText),
               Commands(census.silent, leaveOut, "--forget ", &forgetsText));
        Advise(check, "", FirstOf(census.silent, leaveOut));
    }
    return BUS_CHECK_REFUSED;
}

// Where a bootloader waits and no listed backplane is silent: the
// backplanes of this bus whose last update did not succeed and whose
// application is silent now, from the history.
void Candidates(uint8_t requested, Listed *candidates) {
    memset(candidates, 0, sizeof *candidates);
    uint8_t unfinished[RESUME_MAX_BACKPLANES];
    int32_t count = UnfinishedBackplanes(BusName, unfinished, RESUME_MAX_BACKPLANES);
    for (int32_t i = 0; i < count; ++i) {
        if (unfinished[i] != requested && ApplicationAnswers(unfinished[i]) == APP_SILENT)
            Add(candidates, unfinished[i]);
    }
}

// "run tolvane --recover a0 for ...", naming the requested backplane when
// it is the silent one, else the candidates, and ADDR only without any.
void AdviseRecovery(BusCheck *check, uint8_t requested, bool requestedSilent, char *text,
                    size_t size) {
    Listed candidates;
    if (requestedSilent) {
        memset(&candidates, 0, sizeof candidates);
        Add(&candidates, requested);
    } else {
        Candidates(requested, &candidates);
    }
    if (candidates.Count == 0) {
        snprintf(text, size, "tolvane %s--recover ADDR", BusOption(BusName));
        return;
    }
    Join(candidates, NO_ADDRESS, "--recover ", text, size);
    NameWaiting(check, candidates, NO_ADDRESS);
    Advise(check, "--recover ", candidates.Addresses[0]);
}

int32_t CheckSilentBus(uint8_t requested, bool recover, BusCheck *check) {
    unsigned argument = AddressAsWritten(requested);
    if (recover) {
        Refuse(&check->Refused, REFUSAL_NOTHING_TO_RECOVER, nullptr,
               "no bootloader answers at address 0x08 on %s: there is nothing to "
               "recover; run tolvane %s%02x",
               BusName, BusOption(BusName), argument);
        Advise(check, "", requested);
        return BUS_CHECK_REFUSED;
    }
    Census census;
    TakeCensus(requested, false, &census);
    if (census.failed)
        return RefuseBusFailure(check, "read at an application", -1, errno);
    // Listed, while no bootloader answers: the requested backplane's own
    // application tells whether the entry is stale.
    bool requestedSilent = false;
    if (census.requestedListed) {
        int32_t answer = ApplicationAnswers(requested);
        if (answer == APP_BUS_FAILURE)
            return RefuseBusFailure(check, "read at an application", -1, errno);
        if (answer == APP_ANSWERS)
            Add(&census.stale, requested);
        requestedSilent = answer == APP_SILENT;
    }
    DropStale(census);
    if (Others(census.silent, requested) > 0)
        return RefuseOthersSilent(check, census, requested, false);
    if (requestedSilent) {
        Refuse(&check->Refused, REFUSAL_SILENT, nullptr,
               "backplane %02x on %s is listed as waiting in its bootloader, but it "
               "answers neither as an application nor as a bootloader; not waking it: power it "
               "on (or wait, if it was just powered on), and run tolvane %s--forget %02x only "
               "if it was removed",
               argument, BusName, BusOption(BusName), argument);
        Advise(check, "--forget ", requested);
        return BUS_CHECK_REFUSED;
    }
    return BUS_CHECK_WAKE;
}

// The rule of resuming, once a bootloader answered at address 8 and no
// other listed backplane is silent: the requested backplane is the one that
// waits when its application is silent and the list names it, or the
// operator says it lost its record (tolvane --recover).
bool RequestedWaits(const Census &census, bool recover) {
    return census.requestedSilent && (census.requestedListed || recover);
}

int32_t CheckWaitingBus(uint8_t requested, bool recover, BusCheck *check) {
    unsigned argument = AddressAsWritten(requested);
    Census census;
    TakeCensus(requested, true, &census);
    if (census.failed)
        return RefuseBusFailure(check, "read at an application", -1, errno);
    DropStale(census);
    if (Others(census.silent, requested) > 0)
        return RefuseOthersSilent(check, census, requested, true);
    if (RequestedWaits(census, recover))
        return recover && !census.requestedListed ? BUS_CHECK_RECOVER : BUS_CHECK_RESUME;
    char advice[JOINED_SIZE];
    AdviseRecovery(check, requested, census.requestedSilent, advice, sizeof advice);
    Refuse(&check->Refused, recover ? REFUSAL_NOT_THE_WAITING_ONE : REFUSAL_UNRECORDED_WAITING,
           nullptr,
           recover ? "a bootloader waits on %s, but backplane %02x's application answers: "
                     "it is not the one waiting; not starting: run %s for the backplane whose "
                     "application no longer answers"
                   : "a backplane waits in its bootloader on %s with no record of which one; "
                     "not waking %02x, since two bootloaders at once corrupt both: run %s for "
                     "the backplane whose application no longer answers",
           BusName, argument, advice);
    return BUS_CHECK_REFUSED;
}

} // namespace

const char *const PROBE_NAMES[] = {"silent", "bootloader", "bus_failure", "foreign"};

int32_t CheckBusBeforeWaking(uint8_t address, bool recover, BusCheck *check) {
    memset(check, 0, sizeof *check);
    BusProbe probe;
    ProbeBootloaders(&probe);
    check->Probe = PROBE_NAMES[probe.Outcome];
    switch (probe.Outcome) {
    case PROBE_BUS_FAILURE:
        return RefuseBusFailure(check, probe.Step, probe.Result, probe.Errno);
    case PROBE_FOREIGN:
        Refuse(&check->Refused, REFUSAL_FOREIGN, nullptr,
               "something answers at the bootloaders' address 0x08 on %s that is not "
               "one bootloader (another device, or several bootloaders at once); not waking "
               "anything, since the bootload cannot work on that bus",
               BusName);
        return BUS_CHECK_REFUSED;
    case PROBE_SILENT:
        return CheckSilentBus(address, recover, check);
    default:
        break;
    }
    int32_t action = CheckWaitingBus(address, recover, check);
    // A run that goes no further ends the bootload it asked, as every
    // update does: a bootloader whose application is whole returns to it.
    if (action == BUS_CHECK_REFUSED) {
        EndProbedBootload();
        check->ExitSent = true;
    }
    return action;
}
