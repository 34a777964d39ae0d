# Draws a run of the example from the room's table (room --csv): room temperature, heater
# power and round-trip time over simulation time, one panel each, with the stop midway
# marked where the steps resumed. Used by scripts/run-example --plot FILE.png:
#   gnuplot -c scripts/plot-run.gp run.csv run.png
# Columns: step, time_s, temperature_c, heater_on, power_w, round_trip_ms, stop_before_ms.
csv = ARG1
png = ARG2
set datafile separator ","
set terminal pngcairo size 800,640 font ",10"
set output png

stats csv using 7 name "STOP" nooutput
stopped = STOP_max > 0
if (stopped) {
  stats csv using ($7 > 0 ? $2 : NaN) name "RESUME" nooutput
  resume_time = RESUME_min
  # The watchdog pauses the thermostat after 2 s without a step.
  stop_label = sprintf("%.1f s without a step%s", STOP_max / 1000.0, \
                       STOP_max > 2000 ? ", the thermostat paused" : "")
}
set multiplot layout 3,1 title "Example run: the room and its thermostat" margins 0.1,0.95,0.08,0.92 spacing 0,0.04
set grid
set key off
set format x ""
if (stopped) {
  set arrow 1 from resume_time, graph 0 to resume_time, graph 1 nohead dashtype 2 linecolor "gray40"
  set label 1 stop_label at resume_time, graph 0.1 left offset 0.6,0 textcolor "gray30"
}

set ylabel "room [°C]"
plot csv using 2:3 every ::1 with linespoints pointtype 7 pointsize 0.5 linecolor "dark-red"

unset label 1
set ylabel "heater [W]"
set yrange [0:*]
plot csv using 2:5 every ::1 with steps linecolor "dark-orange" linewidth 2

set ylabel "round trip [ms]"
set yrange [0:*]
set xlabel "simulation time [s]"
set format x "%g"
plot csv using 2:6 every ::1 with impulses linewidth 3 linecolor "navy"
unset multiplot
