// Gateway events on their way to the page: held, joined into batches and sent on the page's channel.
#pragma once

namespace events {

class GwEvents {
};

}
