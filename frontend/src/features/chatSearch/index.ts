// The Ctrl+K search palette over every chat.

export { ChatSearch } from "./ChatSearch";
