#pragma once

// Included by every header of the Linux backend. The backend's libraries define
// VELTO_LINUX_BACKEND for the code that links them (the programs' mains and the backend's own
// tests); logic, which links only the interfaces, does not get it and cannot include a backend
// header.
#ifndef VELTO_LINUX_BACKEND
#error "a Linux backend header is included by code that does not link the Linux backend"
#endif
