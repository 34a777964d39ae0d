/* The thermostat of the example coupled simulation (examples/thermostat.c) as an FMU model:
 * the heater goes on below setpoint - hysteresis and off above setpoint + hysteresis, and
 * keeps its state in between; while on, its power is min(max_power, base_power + gain
 * (setpoint - T)) W. Inputs: step, temperature, step_length (the first and last unused: they
 * give the FMU the ports of examples/thermostat.c, so that the example's room drives either);
 * outputs: heater_on, power; the rest parameters. The outputs follow the temperature at once
 * (direct feedthrough), so the state changes when a new temperature is set. */
#include "model.h"

enum {
  TEMPERATURE = 0,
  POWER = 1,
  SETPOINT = 2,
  HYSTERESIS = 3,
  BASE_POWER = 4,
  GAIN = 5,
  MAX_POWER = 6,
  STEP_LENGTH = 7
};
enum { STEP = 0 };
enum { HEATER_ON = 0 };

const char model_token[] = "{3f1a9e60-quv-thermostat}";

void model_start(Model *model) {
  model->real[TEMPERATURE] = 20.0;
  model->real[POWER] = 0.0;
  model->real[SETPOINT] = 20.0;
  model->real[HYSTERESIS] = 0.5;
  model->real[BASE_POWER] = 1500.0;
  model->real[GAIN] = 500.0;
  model->real[MAX_POWER] = 2000.0;
  model->real[STEP_LENGTH] = 60.0;
  model->integer[STEP] = 0;
  model->boolean[HEATER_ON] = 0;
}

void model_evaluate(Model *model) {
  double *r = model->real, power;
  if (r[TEMPERATURE] < r[SETPOINT] - r[HYSTERESIS]) model->boolean[HEATER_ON] = 1;
  if (r[TEMPERATURE] > r[SETPOINT] + r[HYSTERESIS]) model->boolean[HEATER_ON] = 0;
  power = r[BASE_POWER] + r[GAIN] * (r[SETPOINT] - r[TEMPERATURE]);
  if (power > r[MAX_POWER]) power = r[MAX_POWER];
  r[POWER] = model->boolean[HEATER_ON] ? power : 0.0;
}

int model_step(Model *model, double h) {
  (void)model;
  (void)h;
  return 0;
}
