// Logic that includes a Linux backend header without linking the backend: must not compile.
#include "platform/linux/core/MainLoop.h"
