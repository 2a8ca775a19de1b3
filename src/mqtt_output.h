// What the MQTT output tells the other outputs about itself.
#ifndef THERMOMETRY_MQTT_OUTPUT_H
#define THERMOMETRY_MQTT_OUTPUT_H

// -1 when no MQTT output runs (no -m, or an empty URL), else 1 while the
// broker has the connection and 0 while it has not. Any thread, never blocks.
int mqtt_output_state();

#endif  // THERMOMETRY_MQTT_OUTPUT_H
