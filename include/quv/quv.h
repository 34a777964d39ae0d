/** @file
 * The whole library: includes every public header. */
#ifndef QUV_QUV_H
#define QUV_QUV_H

#include "quv/control.h"
#include "quv/data.h"
#include "quv/dataline.h"
#include "quv/dialog.h"
#include "quv/error.h"
#include "quv/list.h"
#include "quv/network.h"
#include "quv/version.h"

#endif
