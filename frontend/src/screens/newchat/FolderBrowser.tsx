// The folder browser: a panel that lists the folders of one machine, moves up and into them,
// makes a new folder, and hands the chosen folder back. The listing on screen stays while the
// next one loads.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Folder, FolderOpen } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../../platform/bridge/errors";
import { Button } from "../../ui/controls/Button";
import { Popover } from "../../ui/controls/Popover";
import { Spinner } from "../../ui/controls/indicators";
import { folderNameError } from "../../shared/gitNames";
import type { FolderListing } from "../../model/newchat/decode";
import { folderOrHomeQuery, folderQuery, makeFolder } from "../../model/newchat/queries";

export type FolderBrowserProps = {
  hostId: string;
  initialPath: string | null;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onPick: (path: string) => void;
  anchor: ReactNode;
};

type Form = { name: string; making: boolean; error: string | null; errorBefore: string | null };

export function FolderBrowser({ hostId, initialPath, open, onOpenChange, onPick, anchor }: FolderBrowserProps) {
  const client = useQueryClient();
  // null until the first move: the first listing is the folder asked for, or home.
  const [target, setTarget] = useState<{ path: string | null } | null>(null);
  const [shown, setShown] = useState<FolderListing | null>(null);
  const [form, setForm] = useState<Form | null>(null);
  const moves = useRef(0);

  useEffect(() => {
    if (open) return;
    setTarget(null);
    setShown(null);
    setForm(null);
  }, [open]);

  const first = useQuery({ ...folderOrHomeQuery(hostId, initialPath), enabled: open && target === null });
  const next = useQuery({ ...folderQuery(hostId, target?.path ?? null), enabled: open && target !== null });
  const current = target === null ? first : next;
  useEffect(() => {
    if (current.data !== undefined) setShown(current.data);
  }, [current.data]);
  const loading = current.isFetching;
  const listingError = current.error != null && !current.isFetching ? errorText(current.error) : null;

  const move = (path: string | null) => {
    moves.current += 1;
    setForm(null);
    setTarget({ path });
  };

  const submit = async () => {
    if (form === null || shown === null) return;
    const name = form.name.trim();
    if (name === "") {
      setForm(null);
      return;
    }
    const refused = folderNameError(name);
    if (refused !== null) {
      setForm({ ...form, error: refused });
      return;
    }
    const movesBefore = moves.current;
    setForm({ ...form, making: true, error: null });
    try {
      const made = await makeFolder(hostId, shown.path, name);
      client.setQueryData(folderQuery(hostId, made.path).queryKey, made);
      if (moves.current === movesBefore) {
        setForm(null);
        setTarget({ path: made.path });
      }
    } catch (error) {
      if (moves.current === movesBefore) setForm((f) => (f === null ? f : { ...f, making: false, error: errorText(error) }));
    }
  };

  const error = form?.error ?? (listingError !== null && listingError !== form?.errorBefore ? listingError : null);

  return (
    <Popover
      open={open}
      onOpenChange={onOpenChange}
      anchor={anchor}
      toggleId="folder-browser"
      align="end"
      label="Browse folders"
      className="flex w-[380px] max-w-[calc(100vw-32px)] flex-col"
    >
      <div className="flex items-center gap-2 border-b border-cx-border px-3 py-2 text-[12.5px]">
        <FolderOpen aria-hidden="true" className="size-4 shrink-0 text-cx-text-3" />
        <span className="min-w-0 flex-1 truncate" data-browser-path>
          {shown?.path ?? "…"}
        </span>
        {loading && <Spinner label="Loading" />}
      </div>
      <div className="max-h-[300px] overflow-y-auto p-1" aria-label="Folders">
        {shown?.parent != null && (
          <button type="button" onClick={() => move(shown.parent)} className="flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-[13px] hover:bg-cx-chip">
            <span aria-hidden="true">↑</span> ..
          </button>
        )}
        {form !== null && (
          <form
            className="flex items-center gap-2 px-2 py-1"
            onSubmit={(event) => {
              event.preventDefault();
              void submit();
            }}
          >
            <Folder aria-hidden="true" className="size-4 shrink-0 text-cx-text-3" />
            <input
              autoFocus
              aria-label="New folder name"
              placeholder="Folder name"
              value={form.name}
              disabled={form.making}
              onChange={(event) => setForm({ ...form, name: event.target.value, error: null })}
              onBlur={() => {
                if (form.name.trim() === "" && !form.making) setForm(null);
              }}
              className="h-7 min-w-0 flex-1 rounded-md border border-cx-border bg-cx-card px-2 text-[13px] outline-none focus:border-cx-blue"
            />
            {form.making && <Spinner label="Making the folder" />}
          </form>
        )}
        {shown !== null && shown.dirs.length === 0 && form === null && !loading && <p className="px-2 py-1 text-[13px] text-cx-text-3">No subfolders.</p>}
        {shown?.dirs.map((dir) => (
          <button
            type="button"
            key={dir.path}
            onClick={() => move(dir.path)}
            className="flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-[13px] hover:bg-cx-chip"
          >
            <Folder aria-hidden="true" className="size-4 shrink-0 text-cx-text-3" />
            <span className="min-w-0 truncate">{dir.name}</span>
          </button>
        ))}
        {error !== null && (
          <p role="alert" className="px-2 py-1 text-[12.5px] text-cx-red">
            {error}
          </p>
        )}
      </div>
      <div className="flex items-center gap-2 border-t border-cx-border px-3 py-2">
        <Button size={26} disabled={shown === null || loading || form !== null} onClick={() => setForm({ name: "", making: false, error: null, errorBefore: listingError })}>
          New folder
        </Button>
        <span className="flex-1" />
        <Button size={26} onClick={() => onOpenChange(false)}>
          Cancel
        </Button>
        <Button size={26} variant="primary" disabled={shown === null} onClick={() => shown !== null && onPick(shown.path)}>
          Use this folder
        </Button>
      </div>
    </Popover>
  );
}
