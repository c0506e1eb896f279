// What a fork needs of the probe servers that this process runs.
#pragma once

namespace kestrova_protocol::detail {

// Returns once every probe server started by start_health_server_thread has finished setting
// up (it listens with its accept armed, or it has failed): a fork then copies no server that
// one of its threads was in the middle of building.
void wait_for_health_servers_set_up();

}  // namespace kestrova_protocol::detail
