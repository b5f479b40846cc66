#include "RedisContext.h"

#include <hiredis.h>

void RedisContextDeleter::operator()(redisContext* context) const noexcept { redisFree(context); }
