#include "tool/pages/RwCache.h"

CRwCache::CRwCache() = default;

CRwCache::~CRwCache() = default;
