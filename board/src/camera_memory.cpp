// Camera register and memory access of a card handle.
#include <cxp_board/camera_memory.h>
