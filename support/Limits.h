// Process limits a load generator needs.
#pragma once

// Raises the soft limit on open descriptors to the hard one, so that one
// process may hold a thousand sockets and more.
void raiseDescriptorLimit();
