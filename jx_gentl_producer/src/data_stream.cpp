#include "modules.h"

namespace cxp::producer {

int CGentlDataStream::DSAllocAndAnnounceBuffer(size_t, void*, void**) { return GC_ERR_NOT_IMPLEMENTED; }
int CGentlDataStream::DSAnnounceBuffer(void*, size_t, void*, void**) { return GC_ERR_NOT_IMPLEMENTED; }
int CGentlDataStream::DSFlushQueue(int) { return GC_ERR_NOT_IMPLEMENTED; }
int CGentlDataStream::DSGetBufferInfo(void*, int, int*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
int CGentlDataStream::DSGetInfo(int, int*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
int CGentlDataStream::DSGetParentDev(void**) { return GC_ERR_NOT_IMPLEMENTED; }
int CGentlDataStream::DSQueueBuffer(void*) { return GC_ERR_NOT_IMPLEMENTED; }
int CGentlDataStream::DSRevokeBuffer(void*, void**, void**, bool) { return GC_ERR_NOT_IMPLEMENTED; }
int CGentlDataStream::DSStartAcquisition(int, uint64_t) { return GC_ERR_NOT_IMPLEMENTED; }
int CGentlDataStream::DSStopAcquisition(int) { return GC_ERR_NOT_IMPLEMENTED; }

}  // namespace cxp::producer
