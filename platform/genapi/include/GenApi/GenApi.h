// GenICam node-map library: everything a user needs.
//
//   CNodeMapFactory   reads a description (XML text, an XML or zipped-XML file, zipped XML in memory)
//                     and creates node maps from it.
//   CNodeMapRef       shared reference to a node map: loading helpers, _GetNode (null for an unknown
//                     name), _Connect (a port to the Port node of a name, "Device" by default).
//   INode             name, visibility, caching, streamable flag, principal interface type, callbacks.
//   IValue and kinds  IInteger, IFloat, IBoolean, IString, ICommand, IRegister, ICategory,
//                     IEnumeration, IEnumEntry; reach them from an INode* with dynamic_cast or the
//                     CPointer typedefs (CIntegerPtr, ...).
//   IPort             what the user implements: register reads and writes of the device.
//   Register()        node callbacks, run inside the map's lock after a change of the node or of a
//                     node it depends on.
//   GenICam::gcstring, gcstring_vector and GenericException with its kinds (AccessException, ...).
//
// Every node access takes the map's recursive lock (INodeMap::GetLock) and reaches the port on the
// calling thread. Errors are GenICam exceptions; exceptions thrown by an IPort pass through unchanged.
#pragma once

#include <GenICam/GCBase.h>
#include <GenApi/Types.h>
#include <GenApi/Interfaces.h>
#include <GenApi/Pointer.h>
#include <GenApi/NodeMapFactory.h>
#include <GenApi/NodeMapRef.h>
