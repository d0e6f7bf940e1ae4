/*
 * Frees the owned record, so callers must not delete it themselves.
 */
#include "cmgr/services/service_summary_base.h"

ServiceSummaryBase::~ServiceSummaryBase() { delete record_; }
