// The deletion work list: which devices wait to be removed from their network, the dispatch
// by network and the deleted notice.
#pragma once

#include <cstdint>

namespace orvo {

// Fetches the deletion list from the platform and hands each device to its network's
// handler, one after the other. Called once a minute by the main loop, right after
// getDeviceRegisterList.
void getDeviceDeleteList();

// Posts the deleted notice; its outcome is only logged.
void sendSuccessfulDeletion(std::int64_t deviceId);

}  // namespace orvo
