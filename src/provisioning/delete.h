// The deletion work list: which devices wait to be removed from their network, and the
// dispatch by network.
#pragma once

namespace orvo {

// Fetches the deletion list from the platform and hands each device to its network's
// handler, one after the other. Called once a minute by the main loop, right after
// getDeviceRegisterList.
void getDeviceDeleteList();

}  // namespace orvo
