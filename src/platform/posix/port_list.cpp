/*
 * Lists the serial ports libserialport finds, adding identity details for USB ones; if the listing
 * fails, the result is empty.
 */
#include "platform/port_list.h"

#include <libserialport.h>

namespace ulx {

std::vector<PortRecord> listSerialPorts() {
    std::vector<PortRecord> out;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK || !ports) return out;
    // The array ends with a null pointer; there is no separate count.
    for (int i = 0; ports[i]; ++i) {
        sp_port* p = ports[i];
        PortRecord rec;
        const char* name = sp_get_port_name(p);
        rec.name = name ? name : "";
        if (sp_get_port_transport(p) == SP_TRANSPORT_USB) {
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(p, &vid, &pid) == SP_OK) {
                rec.vid = static_cast<uint32_t>(vid);
                rec.pid = static_cast<uint32_t>(pid);
            }
            const char* serial = sp_get_port_usb_serial(p);
            rec.uuid = serial ? serial : "";
            const char* desc = sp_get_port_description(p);
            rec.description = desc ? desc : "";
        } else {
            // A port that is not USB is marked "-", while a USB port without a serial number gets
            // an empty string.
            rec.uuid = "-";
        }
        out.push_back(std::move(rec));
    }
    sp_free_port_list(ports);
    return out;
}

}  // namespace ulx
