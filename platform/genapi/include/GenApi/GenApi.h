// GenICam node-map library: everything a user needs.
#pragma once

#include <GenICam/GCBase.h>
#include <GenApi/Types.h>
#include <GenApi/Interfaces.h>
#include <GenApi/Pointer.h>
#include <GenApi/NodeMapFactory.h>
#include <GenApi/NodeMapRef.h>
