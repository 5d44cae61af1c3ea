#include "tool/pages/RmvMedia.h"

CRmvMedia::CRmvMedia() = default;

CRmvMedia::~CRmvMedia() = default;
