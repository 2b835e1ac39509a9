#pragma once
#include <string>
#include <utility>
#include <vector>

#include "common/hardware.h"
#include "flash/firmware_identity.h"

namespace kestravo {

// The identity with every text whose read the EC did not answer left empty, the chip id's
// "QV63" prefix too: what a machine that must not be shown an invented identity reports
// (DosServices::EcIdentityRequired).
FirmwareIdentity AnsweredOnly(const FirmwareIdentity& identity);

// A safe first contact with a machine: only the drain of the EC and 8042 data ports and the
// three identity reads of a run (0x93, 0x92, 0x80 of 0xDE). No interrupt mask, no 8042
// command, no flash-update mode, no EC_CMD_FINAL. What the running system is: the EC's
// identity, each part given when its read was answered (every identity command went out
// and every byte came with OBF).
FirmwareIdentity ProbeSystem(Hardware& hw);

// The line for standard error when some identity read was not answered, naming those
// reads; empty when every read was answered.
std::string ProbeUnansweredLine(const FirmwareIdentity& identity);

// The identity as lines "name: value", or as one JSON object with --json; extra fields
// (the machine's vendor and product) come after the EC's. A read the EC did not answer is
// an empty value (text) or null (JSON), never the text its port gave. Bytes that are not
// printable ASCII are written as \xNN (text) or \u00NN (JSON).
std::string ProbeReport(const FirmwareIdentity& identity,
                        const std::vector<std::pair<std::string, std::string>>& extra, bool json);

}  // namespace kestravo
