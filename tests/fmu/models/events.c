/* A model with a time event every `period` seconds, for the tests of event handling: at each
 * event the output count goes up by one, and importer_events too when the importer handled
 * the event in event mode (FMI 3.0 eventHandlingNeeded), so that a run shows both that every
 * event happened and who handled it. */
#include <stdio.h>

#include "model.h"

enum { PERIOD = 0 };                     /* real slot */
enum { COUNT = 0, IMPORTER_EVENTS = 1 }; /* integer slots */

const char model_token[] = "{c0ffee00-quv-events}";

/* The events up to the model's time, each counted once. */
static void handle_events(Model *model, int by_importer) {
  while ((double)(model->integer[COUNT] + 1) * model->real[PERIOD] <= model->time + 1e-9) {
    ++model->integer[COUNT];
    model->integer[IMPORTER_EVENTS] += by_importer;
  }
}

void model_start(Model *model) {
  model->real[PERIOD] = 0.5;
  model->integer[COUNT] = 0;
  model->integer[IMPORTER_EVENTS] = 0;
  model->update_discrete = handle_events;
}

void model_evaluate(Model *model) { (void)model; }

int model_step(Model *model, double h) {
  if (!(model->real[PERIOD] > 0)) {
    snprintf(model->message, sizeof model->message, "period must be positive");
    return 3; /* Error: no period */
  }
  model->event_pending =
      (double)(model->integer[COUNT] + 1) * model->real[PERIOD] <= model->time + h + 1e-9;
  return 0;
}
