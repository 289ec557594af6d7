// The registration work list: which devices wait to be provisioned, the dispatch by network,
// and Lumek registration.
#pragma once

#include "platform/deviceRegister.h"

namespace orvo {

// Fetches the registration list from the platform and hands each device to its network's
// handler, one after the other. Called once a minute by the main loop, before
// getDeviceDeleteList.
void getDeviceRegisterList();

// Lumek devices need no network: the platform is told at once.
void registerLumekDevice(DeviceRegisterStruct device);

}  // namespace orvo
