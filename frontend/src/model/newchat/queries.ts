// The queries of the new-chat screen and its pickers, their answers decoded at the door: the
// folder listings of the browser, the worktree choice of a folder, the agent's model catalogue
// and its accounts.

import { queryOptions } from "@tanstack/react-query";
import { isMethodNotFound } from "../../platform/bridge/errors";
import * as gw from "../../platform/gateway/request";
import { accountsSchema, catalogueSchema, decode, EMPTY_CATALOGUE, folderListingSchema, worktreeChoiceSchema, type Catalogue, type FolderListing } from "./decode";

const listing = (value: unknown): FolderListing => decode(folderListingSchema, value, "folder listing");

/** The listing of `path`, or of the home folder when `path` is null or blank. */
export const folderQuery = (host: string, path: string | null) => {
  const trimmed = path?.trim() ?? "";
  return queryOptions({
    queryKey: ["fs.list", host, trimmed === "" ? null : path],
    queryFn: async () => listing(await gw.fsList(host, trimmed === "" ? {} : { path })),
    staleTime: 0,
    retry: false,
  });
};

/** The folder asked for, or the home folder when that cannot be listed. */
export const folderOrHomeQuery = (host: string, path: string | null) =>
  queryOptions({
    queryKey: ["fs.list", host, path, "or home"],
    queryFn: async () => {
      if (path !== null && path.trim() !== "") {
        try {
          return listing(await gw.fsList(host, { path }));
        } catch {
          // The home folder below.
        }
      }
      return listing(await gw.fsList(host, {}));
    },
    staleTime: 0,
    retry: false,
  });

export async function makeFolder(host: string, parent: string, name: string): Promise<FolderListing> {
  return listing(await gw.fsMkdir(host, { parent, name }));
}

export const worktreeChoiceQuery = (host: string, path: string) =>
  queryOptions({
    queryKey: ["worktree.choice", host, path],
    queryFn: async () => decode(worktreeChoiceSchema, await gw.worktreeChoice(host, { workspace_path: path }), "worktree choice"),
    retry: false,
  });

/** The agent's catalogue; a gateway that predates the method offers none. */
export const catalogueQuery = (host: string, vozozor: string, folder: string | null) =>
  queryOptions({
    queryKey: ["vozozor.models", host, vozozor, folder],
    queryFn: async (): Promise<Catalogue> => {
      try {
        const result = await gw.vozozorModels(host, { vozozor, ...(folder !== null ? { workspace_path: folder } : {}), fresh: true });
        return decode(catalogueSchema, result, "model list");
      } catch (error) {
        if (isMethodNotFound(error)) return EMPTY_CATALOGUE;
        throw error;
      }
    },
    staleTime: 0,
    refetchOnMount: "always",
    retry: false,
  });

export const accountsQuery = (host: string, vozozor: string) =>
  queryOptions({
    queryKey: ["vozozor.accounts_list", host, vozozor],
    queryFn: async () => decode(accountsSchema, await gw.vozozorAccountsList(host, vozozor), "account list"),
    staleTime: 60_000,
    retry: false,
  });
