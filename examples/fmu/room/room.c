/* The heated room of the example coupled simulation (examples/room.c) as an FMU model:
 *
 *   dT/dt = (P - k (T - T_out)) / C,
 *
 * stepped by explicit Euler over each communication step, with the heater's power counted
 * only while the heater is on. Inputs: heater_on, power; output: temperature; parameters:
 * heat_capacity, loss, outside. */
#include "model.h"

/* Value references: kind * 100 + slot, as model.h has it. */
enum { TEMPERATURE = 0, POWER = 1, HEAT_CAPACITY = 2, LOSS = 3, OUTSIDE = 4 };
enum { HEATER_ON = 0 };

const char model_token[] = "{8d4b7c2e-quv-room}";

void model_start(Model *model) {
  model->real[TEMPERATURE] = 15.0;    /* C */
  model->real[POWER] = 0.0;           /* W */
  model->real[HEAT_CAPACITY] = 1.0e5; /* J/K */
  model->real[LOSS] = 50.0;           /* W/K */
  model->real[OUTSIDE] = 5.0;         /* C */
  model->boolean[HEATER_ON] = 0;
}

void model_evaluate(Model *model) { (void)model; }

int model_step(Model *model, double h) {
  double *r = model->real;
  double heating = model->boolean[HEATER_ON] ? r[POWER] : 0.0;
  r[TEMPERATURE] += h * (heating - r[LOSS] * (r[TEMPERATURE] - r[OUTSIDE])) / r[HEAT_CAPACITY];
  return 0;
}
