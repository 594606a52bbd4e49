#include "common/group_signal_witness.h"

// Without a witness every signal counts as sent to the launcher alone.

GroupSignalWitness::~GroupSignalWitness() = default;

bool GroupSignalWitness::start() { return false; }

bool GroupSignalWitness::heardToo(int, pid_t) const { return false; }
